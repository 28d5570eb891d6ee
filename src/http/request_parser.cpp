#include "http/request_parser.hpp"
#include "http/syntax.hpp"
#include "http/target.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace http {

namespace bhttp = boost::beast::http;

namespace {

// A stored field value must fit the field container's 16-bit offsets.
constexpr std::size_t max_kept_value = 60000;

// Rewrites the version of an HTTP/1.x request line with a minor version above 1 to HTTP/1.1,
// which the parser below knows; true if it did. `head` begins with the request line.
bool read_higher_minor_as_11(char* head, std::size_t size) {
    const std::size_t crlf = std::string_view(head, size).find("\r\n");
    constexpr std::string_view prefix = " HTTP/1.";
    if (crlf == std::string_view::npos || crlf < prefix.size() + 1 ||
        std::string_view(head + crlf - prefix.size() - 1, prefix.size()) != prefix ||
        head[crlf - 1] < '2' || head[crlf - 1] > '9') {
        return false;
    }
    head[crlf - 1] = '1';
    return true;
}

// Whether this server reads header `name`; the others are checked for syntax and dropped.
bool is_interpreted_field(bhttp::field name) {
    switch (name) {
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

} // namespace

RequestParser::RequestParser() {
    body_limit(boost::none);
}

std::size_t RequestParser::feed(boost::asio::mutable_buffer bytes, error_code& ec) {
    auto* data = static_cast<char*>(bytes.data());
    input_ = {data, bytes.size()};
    header_limit(static_cast<std::uint32_t>(max_head_bytes - std::min(taken_, max_head_bytes)));
    std::size_t used = put(bytes, ec);
    // The request line is taken only once it is whole, so it is still at the front here.
    if (ec == bhttp::error::bad_version && taken_ == 0 &&
        read_higher_minor_as_11(data, std::min(bytes.size(), max_head_bytes))) {
        used = put(bytes, ec);
    }
    // The parser waits for a head's empty line before it looks at an unfinished head again.
    // A head whose empty line is already here yet still wants more (a version too short to
    // read) would wait for ever; the same bytes in one read are refused at once.
    if (ec == bhttp::error::need_more) {
        const std::size_t from = std::min(std::max(scanned_, taken_ + used) - taken_, bytes.size());
        const std::size_t back = std::min<std::size_t>(from - used, 3);
        const std::string_view fresh(data + from - back, bytes.size() - from + back);
        if (fresh.find("\r\n\r\n") != std::string_view::npos) {
            ec = bhttp::error::bad_version;
        }
        scanned_ = taken_ + bytes.size();
    }
    taken_ += used;
    return used;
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

bool RequestParser::folded(string_view name, string_view value) const {
    // A folded value comes from a buffer of the parser's own, or begins on a later line.
    const auto at = reinterpret_cast<std::uintptr_t>(value.data());
    const auto begin = reinterpret_cast<std::uintptr_t>(input_.data());
    if (at < begin || at > begin + input_.size()) {
        return true;
    }
    const char* name_end = name.data() + name.size();
    return std::string_view(name_end, static_cast<std::size_t>(value.data() - name_end))
               .find('\n') != std::string_view::npos;
}

void RequestParser::on_field_impl(bhttp::field name, string_view name_string, string_view value,
                                  error_code& ec) {
    ec = {};
    if (folded(name_string, value)) {
        ec = bhttp::error::bad_value;
        return;
    }
    if (name == bhttp::field::host) {
        ++head_.host_count;
        head_.host_valid = head_.host_valid && is_host_port(value);
        return;
    }
    if (!is_interpreted_field(name)) {
        return;
    }
    auto it = head_.fields.find(name);
    if (it == head_.fields.end()) {
        if (value.size() > max_kept_value) {
            ec = bhttp::error::header_limit;
            return;
        }
        head_.fields.insert(name, name_string, value);
        return;
    }
    std::string joined(it->value());
    joined += ", ";
    joined.append(value.data(), value.size());
    if (joined.size() > max_kept_value) {
        ec = bhttp::error::header_limit;
        return;
    }
    head_.fields.set(name, joined);
}

void RequestParser::on_header_impl(error_code& ec) {
    ec = {};
    head_.keep_alive = keep_alive();
    head_.chunked = chunked();
    if (auto length = content_length()) {
        head_.content_length = *length;
    }
}

Framing check_framing(const RequestHead& head) {
    if (head.host_count > 1 || (head.host_count == 0 && head.version >= 11) || !head.host_valid) {
        return Framing::bad_request;
    }
    auto codings = head.fields.find(bhttp::field::transfer_encoding);
    if (codings == head.fields.end()) {
        return Framing::ok;
    }
    if (head.version < 11 || head.content_length) {
        return Framing::bad_request;
    }
    std::size_t chunked = 0;
    bool unknown = false;
    for_each_list_element(std::string_view(codings->value().data(), codings->value().size()),
                          [&](std::string_view coding) {
                              if (iequals(coding, "chunked")) {
                                  ++chunked;
                              } else {
                                  unknown = true;
                              }
                          });
    if (unknown) {
        return Framing::not_implemented;
    }
    return chunked == 1 ? Framing::ok : Framing::bad_request;
}

} // namespace http
