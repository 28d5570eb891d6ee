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

void Response::set(std::string_view name, std::string value) {
    for (auto& field : fields_) {
        if (same_name(field.first, name)) {
            field.second = std::move(value);
            return;
        }
    }
    fields_.emplace_back(name, std::move(value));
}

void Response::erase(std::string_view name) {
    std::erase_if(fields_, [&](const auto& field) { return same_name(field.first, name); });
}

const std::string* Response::find(std::string_view name) const {
    for (const auto& field : fields_) {
        if (same_name(field.first, name)) {
            return &field.second;
        }
    }
    return nullptr;
}

void Response::set_text(std::string text) {
    file_.reset();
    text_ = std::move(text);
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
    fields_.clear();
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
    std::string body(text);
    body += '\n';
    response_.set_text(std::move(body));
}

} // namespace http
