#include "http/request_parser.hpp"

#include <boost/beast/http/error.hpp>

namespace http {

namespace bhttp = boost::beast::http;

// A stored field value must fit the field container's 16-bit offsets.
constexpr std::size_t max_kept_value = 60000;

bool is_interpreted_field(bhttp::field name) {
    switch (name) {
    case bhttp::field::connection:
    case bhttp::field::content_length:
    case bhttp::field::transfer_encoding:
    case bhttp::field::expect:
    case bhttp::field::range:
    case bhttp::field::if_range:
    case bhttp::field::if_match:
    case bhttp::field::if_none_match:
    case bhttp::field::if_modified_since:
    case bhttp::field::if_unmodified_since:
        return true;
    default:
        return false;
    }
}

RequestParser::RequestParser() {
    body_limit(boost::none);
}

void RequestParser::on_request_impl(bhttp::verb method, string_view method_str, string_view target,
                                    int version, error_code& ec) {
    head_.method = method;
    head_.method_text.assign(method_str.data(), method_str.size());
    head_.target.assign(target.data(), target.size());
    head_.version = static_cast<unsigned>(version);
    ec = {};
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
    ec = bhttp::error::bad_status; // never called for a request parser
}

void RequestParser::on_field_impl(bhttp::field name, string_view name_string, string_view value,
                                  error_code& ec) {
    ec = {};
    if (name == bhttp::field::host) {
        ++head_.host_count;
        return;
    }
    if (!is_interpreted_field(name)) {
        return;
    }
    if (value.size() > max_kept_value) {
        ec = bhttp::error::header_limit;
        return;
    }
    head_.fields.insert(name, name_string, value);
}

} // namespace http
