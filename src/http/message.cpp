#include "http/message.hpp"
#include "http/syntax.hpp"

#include <algorithm>

namespace http {

std::optional<std::string_view> Request::header(boost::beast::http::field name) const {
    // Most requests carry none of the fields the server reads.
    if (!fields || fields->begin() == fields->end()) {
        return std::nullopt;
    }
    auto it = fields->find(name);
    if (it == fields->end()) {
        return std::nullopt;
    }
    return std::string_view(it->value().data(), it->value().size());
}

void Response::set(std::string_view name, std::string_view value) {
    for (std::size_t i = 0; i < used_; ++i) {
        if (iequals(fields_[i].first, name)) {
            fields_[i].second.assign(value);
            return;
        }
    }
    if (used_ == fields_.size()) {
        fields_.emplace_back();
    }
    fields_[used_].first = name;
    fields_[used_].second.assign(value);
    ++used_;
}

void Response::erase(std::string_view name) {
    for (std::size_t i = 0; i < used_; ++i) {
        if (iequals(fields_[i].first, name)) {
            // Rotate the freed slot past the used ones so its storage is kept.
            std::rotate(fields_.begin() + static_cast<std::ptrdiff_t>(i),
                        fields_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        fields_.begin() + static_cast<std::ptrdiff_t>(used_));
            --used_;
            return;
        }
    }
}

void Response::reset() {
    status = 200;
    used_ = 0;
    body.clear();
    keep_alive = true;
    request_version = 11;
    send_body = true;
    request_body = RequestBody::none;
}

void ResponseWriter::error(unsigned status, std::string_view text) {
    response_.status = status;
    response_.set("Content-Type", "text/plain; charset=utf-8");
    response_.set("X-Content-Type-Options", "nosniff");
    response_.body.set_text(text, "\n");
}

} // namespace http
