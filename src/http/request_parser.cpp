#include "http/request_parser.hpp"
#include "http/syntax.hpp"
#include "http/target.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace http {

namespace bhttp = boost::beast::http;

namespace {

// A stored field value must fit the field container's 16-bit offsets.
constexpr std::size_t max_kept_value = 60000;

// A byte of a request-target as the request line carries it: visible ASCII or obs-text; the
// target's own syntax is checked once it is routed.
constexpr bool is_target_byte(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c != 0x7f;
}

// Moves `at` over whole eight-byte words of `data` (up to `size`) that hold no byte below
// `floor` and no DEL, so the long runs of a target or a field value cost a few instructions a
// word; the bytes that end a run are left to a byte-wise look.
std::size_t skip_plain_words(const char* data, std::size_t at, std::size_t size,
                             std::uint8_t floor) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    while (size - at >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data + at, sizeof word);
        // A byte below n sets its high bit in (x - n) & ~x; higher bytes cannot set one alone.
        const std::uint64_t below = (word - ones * floor) & ~word;
        const std::uint64_t del = word ^ (ones * 0x7f);
        if (((below | ((del - ones) & ~del)) & highs) != 0) {
            break;
        }
        at += sizeof word;
    }
    return at;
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
    header_limit(static_cast<std::uint32_t>(max_head_bytes));
}

std::size_t RequestParser::feed(boost::asio::mutable_buffer bytes, error_code& ec) {
    auto* data = static_cast<char*>(bytes.data());
    ec = scan(data, std::min(bytes.size(), max_head_bytes));
    if (ec) {
        return 0;
    }
    if (scan_ != Scan::done) {
        ec = bytes.size() > max_head_bytes ? bhttp::error::header_limit : bhttp::error::need_more;
        return 0;
    }
    // HTTP/1.2 to 1.9 are read as the HTTP/1.1 this server speaks (RFC 9110 section 2.5).
    if (data[minor_at_] > '1') {
        data[minor_at_] = '1';
    }
    return put(boost::asio::buffer(data, scanned_), ec);
}

RequestParser::error_code RequestParser::scan(const char* data, std::size_t size) {
    std::size_t at = scanned_;
    for (;; ++at) {
        std::optional<error_code> verdict;
        if (at == size) {
            verdict = error_code{};
        } else if (scan_ < Scan::line_start) {
            verdict = scan_request_line(data, at, size);
        } else {
            verdict = scan_field_lines(data, at, size);
        }
        if (verdict) {
            scanned_ = at;
            return *verdict;
        }
    }
}

namespace {

// Moves `at` over the bytes of `data` that `in_run` accepts; true once a byte past them has
// arrived.
template <class InRun>
bool run_over(const char* data, std::size_t& at, std::size_t size, InRun in_run) {
    while (at < size && in_run(data[at])) {
        ++at;
    }
    return at < size;
}

// The refusal of the byte `c` where `error` was met: a bare LF ends no line. RFC 9112 section
// 2.2 lets a recipient read one as a line end but does not ask it to, and a proxy in front of
// this server may not.
boost::system::error_code refusal(char c, bhttp::error error) {
    return c == '\n' ? bhttp::error::bad_line_ending : error;
}

} // namespace

std::optional<RequestParser::error_code>
RequestParser::scan_request_line(const char* data, std::size_t& at, std::size_t size) {
    constexpr std::string_view version_prefix = "HTTP/1.";
    switch (scan_) {
    case Scan::method:
        if (!run_over(data, at, size, is_tchar)) {
            return error_code{};
        }
        if (data[at] != ' ' || at == 0) {
            return refusal(data[at], bhttp::error::bad_method);
        }
        scan_ = Scan::target_first;
        break;
    case Scan::target_first:
        if (!is_target_byte(data[at])) {
            return refusal(data[at], bhttp::error::bad_target);
        }
        scan_ = Scan::target;
        break;
    case Scan::target:
        at = skip_plain_words(data, at, size, 0x21);
        if (!run_over(data, at, size, is_target_byte)) {
            return error_code{};
        }
        if (data[at] != ' ') {
            return refusal(data[at], bhttp::error::bad_target);
        }
        scan_ = Scan::version;
        break;
    case Scan::version:
        if (version_bytes_ < version_prefix.size()) {
            if (data[at] != version_prefix[version_bytes_]) {
                return refusal(data[at], bhttp::error::bad_version);
            }
        } else if (version_bytes_ == version_prefix.size() && http::is_digit(data[at])) {
            minor_at_ = at;
        } else if (version_bytes_ > version_prefix.size() && data[at] == '\r') {
            scan_ = Scan::request_line_lf;
        } else {
            return refusal(data[at], bhttp::error::bad_version);
        }
        ++version_bytes_;
        break;
    default: // the LF of the request line
        if (data[at] != '\n') {
            return error_code(bhttp::error::bad_line_ending);
        }
        scan_ = Scan::line_start;
        break;
    }
    return std::nullopt;
}

std::optional<RequestParser::error_code>
RequestParser::scan_field_lines(const char* data, std::size_t& at, std::size_t size) {
    switch (scan_) {
    case Scan::line_start:
        if (data[at] == '\r') {
            scan_ = Scan::end_lf;
        } else if (is_tchar(data[at])) {
            scan_ = Scan::name;
        } else if (is_ows(data[at])) {
            // Obsolete line folding, or white space before the first field line.
            return error_code(bhttp::error::bad_value);
        } else {
            return refusal(data[at], bhttp::error::bad_field);
        }
        break;
    case Scan::name:
        if (!run_over(data, at, size, is_tchar)) {
            return error_code{};
        }
        if (data[at] != ':') {
            return refusal(data[at], bhttp::error::bad_field);
        }
        scan_ = Scan::value;
        break;
    case Scan::value:
        at = skip_plain_words(data, at, size, 0x20);
        if (!run_over(data, at, size, is_field_value_byte)) {
            return error_code{};
        }
        if (data[at] != '\r') {
            return refusal(data[at], bhttp::error::bad_value);
        }
        scan_ = Scan::field_lf;
        break;
    case Scan::field_lf:
    case Scan::end_lf:
        if (data[at] != '\n') {
            return error_code(bhttp::error::bad_line_ending);
        }
        if (scan_ == Scan::end_lf) {
            ++at;
            scan_ = Scan::done;
            return error_code{};
        }
        scan_ = Scan::line_start;
        break;
    default: // done: the head is whole
        return error_code{};
    }
    return std::nullopt;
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
    std::size_t count = 0;
    std::size_t chunked = 0;
    bool chunked_last = false;
    for_each_list_element(std::string_view(codings->value().data(), codings->value().size()),
                          [&](std::string_view coding) {
                              ++count;
                              chunked_last = iequals(coding, "chunked");
                              chunked += chunked_last ? 1 : 0;
                          });
    if (!chunked_last || chunked > 1) {
        return Framing::bad_request;
    }
    return count == 1 ? Framing::ok : Framing::not_implemented;
}

} // namespace http
