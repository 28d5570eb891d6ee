#include "http/message.hpp"
#include "http/kept_storage.hpp"
#include "http/move_short.hpp"
#include "http/syntax.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace http {

std::size_t RequestFields::kind_of(boost::beast::http::field name) {
    using enum boost::beast::http::field;
    switch (name) {
    case transfer_encoding:
        return 0;
    case expect:
        return 1;
    case range:
        return 2;
    case if_range:
        return 3;
    case if_match:
        return 4;
    case if_none_match:
        return 5;
    case if_modified_since:
        return 6;
    case if_unmodified_since:
        return 7;
    default:
        return none;
    }
}

bool RequestFields::add(boost::beast::http::field name, std::string_view value,
                        std::size_t max_value) {
    const std::size_t kind = kind_of(name);
    if (kind == none) {
        return true;
    }
    Value& v = values_[kind];
    const std::size_t size = v.lines == 0 ? value.size() : v.size + 2 + value.size();
    if (size > max_value) {
        return false;
    }
    if (v.lines == 0) {
        v.offset = text_.size();
    }
    ++v.lines;
    v.size = size;
    lines_.push_back({kind, text_.size(), value.size()});
    text_.append(value);
    return true;
}

void RequestFields::finish() {
    if (lines_.empty()) {
        return; // most requests send none of these fields
    }
    for (std::size_t kind = 0; kind < kinds; ++kind) {
        Value& v = values_[kind];
        if (v.lines < 2) {
            continue;
        }
        v.offset = joined_.size();
        bool first = true;
        for (const Line& line : lines_) {
            if (line.kind == kind) {
                joined_.append(first ? "" : ", ").append(text_, line.offset, line.size);
                first = false;
            }
        }
    }
}

void RequestFields::clear() {
    if (lines_.empty()) {
        return; // nothing was kept; most requests carry none of these fields
    }
    // What one unusual request made large is let go.
    if (text_.capacity() + joined_.capacity() > kept_storage_limit ||
        lines_.capacity() * sizeof(Line) > kept_storage_limit) {
        *this = {};
        return;
    }
    text_.clear();
    joined_.clear();
    lines_.clear();
    values_.fill({});
}

std::optional<std::string_view> RequestFields::find(boost::beast::http::field name) const {
    const std::size_t kind = kind_of(name);
    if (kind == none || values_[kind].lines == 0) {
        return std::nullopt;
    }
    const Value& v = values_[kind];
    return std::string_view(v.lines == 1 ? text_ : joined_).substr(v.offset, v.size);
}

void Response::set(std::string_view name, std::string_view value) {
    Field* const end = fields_.data() + used_;
    Field* field = fields_.data();
    while (field != end && !iequals(field->first, name)) {
        ++field;
    }
    if (field == end) {
        if (used_ == fields_.size()) {
            field = &fields_.emplace_back();
        }
        field->first = name;
        ++used_;
    }
    std::string& text = field->second;
    // A value no longer than the slot's last one, as on every request after a connection's
    // first, is moved in place, which copes with it lying in `text`, as message_test checks.
    // Figure: 53 of 4,970 instructions a keep-alive request over assign (bench/callgrind.sh).
    if (value.size() <= text.size()) {
        move_short(text.data(), value.data(), value.size());
        text.resize(value.size());
    } else {
        text.assign(value);
    }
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
