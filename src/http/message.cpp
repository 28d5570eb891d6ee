#include "http/message.hpp"

#include <algorithm>

namespace http {

std::optional<std::string_view> Request::header(boost::beast::http::field name) const {
    if (!fields) {
        return std::nullopt;
    }
    auto it = fields->find(name);
    if (it == fields->end()) {
        return std::nullopt;
    }
    return std::string_view(it->value().data(), it->value().size());
}

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

} // namespace

void Response::set(std::string_view name, std::string_view value) {
    for (std::size_t i = 0; i < used_; ++i) {
        if (same_name(fields_[i].first, name)) {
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
        if (same_name(fields_[i].first, name)) {
            // Rotate the freed slot past the used ones so its storage is kept.
            std::rotate(fields_.begin() + static_cast<std::ptrdiff_t>(i),
                        fields_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        fields_.begin() + static_cast<std::ptrdiff_t>(used_));
            --used_;
            return;
        }
    }
}

void Response::set_text(std::string_view text, std::string_view line_end) {
    file_.reset();
    text_.assign(text);
    text_.append(line_end);
    content_length_ = text_.size();
    has_content_length_ = true;
}

void Response::set_file(FileBody body, std::uint64_t content_length) {
    text_.clear();
    file_.emplace(std::move(body));
    content_length_ = content_length;
    has_content_length_ = true;
}

void Response::set_no_body() {
    file_.reset();
    text_.clear();
    content_length_ = 0;
    has_content_length_ = false;
}

void Response::reset() {
    status = 200;
    used_ = 0;
    text_.clear();
    file_.reset();
    content_length_ = 0;
    has_content_length_ = true;
    send_body_ = true;
}

void ResponseWriter::error(unsigned status, std::string_view text) {
    response_.status = status;
    response_.set("Content-Type", "text/plain; charset=utf-8");
    response_.set("X-Content-Type-Options", "nosniff");
    response_.set_text(text, "\n");
}

} // namespace http
