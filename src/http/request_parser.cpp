#include "http/request_parser.hpp"
#include "http/kept_storage.hpp"
#include "http/syntax.hpp"
#include "http/target.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <bit>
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

// Moves `at` over the bytes of `data` (up to `size`) below `floor` or DEL, eight bytes at a
// time, so the long runs of a target or a field value cost a few instructions a word; it stops
// on the first such byte of a word, or before the last few bytes, which are left to a
// byte-wise look.
std::size_t skip_plain_words(const char* data, std::size_t at, std::size_t size,
                             std::uint8_t floor) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    while (size - at >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data + at, sizeof word);
        // A byte below n sets its high bit in (x - n) & ~x, and so does a DEL in x ^ 0x7f...;
        // a borrow may also mark bytes above the first one marked, but never one below it.
        const std::uint64_t below = (word - ones * floor) & ~word;
        const std::uint64_t del = word ^ (ones * 0x7f);
        const std::uint64_t marked = (below | ((del - ones) & ~del)) & highs;
        if (marked != 0) {
            if constexpr (std::endian::native == std::endian::little) {
                at += static_cast<std::size_t>(std::countr_zero(marked)) / 8;
            }
            break;
        }
        at += sizeof word;
    }
    return at;
}

// The fields this server reads, by name without case; the others are checked for syntax and
// dropped. A switch on the length leaves one or two names to compare.
bhttp::field field_of(std::string_view name) {
    using enum bhttp::field;
    switch (name.size()) {
    case 4:
        return is_lowercase_of<"host">(name) ? host : unknown;
    case 5:
        return is_lowercase_of<"range">(name) ? range : unknown;
    case 6:
        return is_lowercase_of<"expect">(name) ? expect : unknown;
    case 8:
        return is_lowercase_of<"if-match">(name)   ? if_match
               : is_lowercase_of<"if-range">(name) ? if_range
                                                   : unknown;
    case 10:
        return is_lowercase_of<"connection">(name) ? connection : unknown;
    case 13:
        return is_lowercase_of<"if-none-match">(name) ? if_none_match : unknown;
    case 14:
        return is_lowercase_of<"content-length">(name) ? content_length : unknown;
    case 16:
        return is_lowercase_of<"proxy-connection">(name) ? proxy_connection : unknown;
    case 17:
        return is_lowercase_of<"transfer-encoding">(name)   ? transfer_encoding
               : is_lowercase_of<"if-modified-since">(name) ? if_modified_since
                                                            : unknown;
    case 19:
        return is_lowercase_of<"if-unmodified-since">(name) ? if_unmodified_since : unknown;
    default:
        return unknown;
    }
}

} // namespace

std::size_t RequestParser::feed(boost::asio::const_buffer bytes, error_code& ec) {
    const auto* data = static_cast<const char*>(bytes.data());
    ec = scan(data, std::min(bytes.size(), max_head_bytes));
    if (!ec && scan_ != Scan::done) {
        ec = bytes.size() > max_head_bytes ? bhttp::error::header_limit : bhttp::error::need_more;
    }
    if (ec) {
        refused_ = ec != bhttp::error::need_more;
        return 0;
    }
    return scanned_;
}

RequestParser::error_code RequestParser::scan(const char* data, std::size_t size) {
    std::size_t at = scanned_;
    error_code verdict;
    if (scan_ < Scan::line_start) {
        verdict = scan_request_line(data, at, size);
    }
    if (!verdict && scan_ >= Scan::line_start) {
        verdict = scan_field_lines(data, at, size);
    }
    scanned_ = at;
    return verdict;
}

namespace {

// Where the run of bytes of `data` from `at` that `in_run` accepts ends: at the first byte
// past them, or at `size`.
template <class InRun>
std::size_t run_over(const char* data, std::size_t at, std::size_t size, InRun in_run) {
    while (at < size && in_run(data[at])) {
        ++at;
    }
    return at;
}

// The refusal of the byte `c` where `error` was met: a bare LF ends no line. RFC 9112 section
// 2.2 lets a recipient read one as a line end but does not ask it to, and a proxy in front of
// this server may not.
boost::system::error_code refusal(char c, bhttp::error error) {
    return c == '\n' ? bhttp::error::bad_line_ending : error;
}

} // namespace

// Each state takes as many bytes as it can before it hands over to the next, so most bytes
// cost a table look-up and a comparison.
RequestParser::error_code RequestParser::scan_request_line(const char* data, std::size_t& pos,
                                                           std::size_t size) {
    constexpr std::string_view version_prefix = "HTTP/1.";
    // A copy the compiler can keep in a register: stores through `pos` could alias anything.
    std::size_t at = pos;
    const auto stop = [&pos, &at](error_code verdict) {
        pos = at;
        return verdict;
    };
    while (at < size) {
        switch (scan_) {
        case Scan::method:
            at = run_over(data, at, size, is_tchar);
            if (at == size) {
                return stop({});
            }
            if (data[at] != ' ' || at == 0) {
                return stop(refusal(data[at], bhttp::error::bad_method));
            }
            method_end_ = at++;
            scan_ = Scan::target_first;
            break;
        case Scan::target_first:
            if (!is_target_byte(data[at])) {
                return stop(refusal(data[at], bhttp::error::bad_target));
            }
            ++at;
            scan_ = Scan::target;
            break;
        case Scan::target:
            at = run_over(data, skip_plain_words(data, at, size, 0x21), size, is_target_byte);
            if (at == size) {
                return stop({});
            }
            if (data[at] != ' ') {
                return stop(refusal(data[at], bhttp::error::bad_target));
            }
            target_end_ = at++;
            scan_ = Scan::version;
            break;
        case Scan::version:
            // "HTTP/1.", one digit and the CR: at once when they are all here and right, else
            // a byte at a time, to find the first one that is wrong.
            if (version_bytes_ == 0 && size - at > version_prefix.size() + 1 &&
                std::memcmp(data + at, version_prefix.data(), version_prefix.size()) == 0 &&
                is_digit(data[at + version_prefix.size()]) &&
                data[at + version_prefix.size() + 1] == '\r') {
                minor_at_ = at + version_prefix.size();
                version_bytes_ = version_prefix.size() + 2;
                at += version_bytes_;
                scan_ = Scan::request_line_lf;
                break;
            }
            if (version_bytes_ < version_prefix.size()) {
                if (data[at] != version_prefix[version_bytes_]) {
                    return stop(refusal(data[at], bhttp::error::bad_version));
                }
            } else if (version_bytes_ == version_prefix.size() && is_digit(data[at])) {
                minor_at_ = at;
            } else if (version_bytes_ > version_prefix.size() && data[at] == '\r') {
                scan_ = Scan::request_line_lf;
            } else {
                return stop(refusal(data[at], bhttp::error::bad_version));
            }
            ++version_bytes_;
            ++at;
            break;
        default: // the LF of the request line
            if (data[at] != '\n') {
                return stop(bhttp::error::bad_line_ending);
            }
            ++at;
            take_request_line(data);
            scan_ = Scan::line_start;
            return stop({});
        }
    }
    return stop({});
}

// A field line whose bytes are all here is taken from its first byte to its LF in one go,
// each state handing over to the next.
RequestParser::error_code RequestParser::scan_field_lines(const char* data, std::size_t& pos,
                                                          std::size_t size) {
    std::size_t at = pos;
    const auto stop = [&pos, &at](error_code verdict) {
        pos = at;
        return verdict;
    };
    while (at < size) {
        switch (scan_) {
        case Scan::line_start:
            if (data[at] == '\r') {
                ++at;
                scan_ = Scan::end_lf;
                continue;
            }
            if (!is_tchar(data[at])) {
                // White space here is obsolete line folding, or stands before the first field.
                return stop(is_ows(data[at]) ? error_code(bhttp::error::bad_value)
                                             : refusal(data[at], bhttp::error::bad_field));
            }
            line_at_ = at++;
            scan_ = Scan::name;
            [[fallthrough]];
        case Scan::name:
            at = run_over(data, at, size, is_tchar);
            if (at == size) {
                return stop({});
            }
            if (data[at] != ':') {
                return stop(refusal(data[at], bhttp::error::bad_field));
            }
            name_end_ = at++;
            scan_ = Scan::value;
            [[fallthrough]];
        case Scan::value:
            at = run_over(data, skip_plain_words(data, at, size, 0x20), size, is_field_value_byte);
            if (at == size) {
                return stop({});
            }
            if (data[at] != '\r') {
                return stop(refusal(data[at], bhttp::error::bad_value));
            }
            take_field(data, at++);
            scan_ = Scan::field_lf;
            if (at == size) {
                return stop({});
            }
            [[fallthrough]];
        case Scan::field_lf:
            if (data[at] != '\n') {
                return stop(bhttp::error::bad_line_ending);
            }
            ++at;
            scan_ = Scan::line_start;
            continue;
        case Scan::end_lf:
            if (data[at] != '\n') {
                return stop(bhttp::error::bad_line_ending);
            }
            ++at;
            scan_ = Scan::done;
            head_.keep_alive = head_.version >= 11 ? !close_ : keep_alive_;
            head_.framing = decide_framing();
            head_.fields.finish();
            return stop(meaning_error_);
        default: // done: the head is whole
            return stop({});
        }
    }
    return stop({});
}

void RequestParser::take_request_line(const char* data) {
    const std::string_view method(data, method_end_);
    head_.method = bhttp::string_to_verb(method);
    head_.method_text = method;
    head_.target.assign(data + method_end_ + 1, target_end_ - method_end_ - 1);
    // HTTP/1.2 to 1.9 are read as the HTTP/1.1 this server speaks (RFC 9110 section 2.5).
    head_.version = data[minor_at_] == '0' ? 10 : 11;
}

void RequestParser::take_field(const char* data, std::size_t cr) {
    if (meaning_error_) {
        return; // the head is refused already; its syntax is still checked to the end
    }
    const std::string_view name(data + line_at_, name_end_ - line_at_);
    std::size_t begin = name_end_ + 1;
    std::size_t end = cr;
    while (begin < end && is_ows(data[begin])) {
        ++begin;
    }
    while (end > begin && is_ows(data[end - 1])) {
        --end;
    }
    const std::string_view value(data + begin, end - begin);
    const bhttp::field field = field_of(name);
    switch (field) {
    case bhttp::field::unknown:
        return;
    case bhttp::field::host:
        ++head_.host_count;
        head_.host_valid = head_.host_valid && is_host_port(value);
        return;
    case bhttp::field::connection:
    case bhttp::field::proxy_connection:
        for_each_list_element(value, [this](std::string_view option) {
            if (!is_token(option)) {
                meaning_error_ = bhttp::error::bad_value;
            }
            close_ = close_ || is_lowercase_of<"close">(option);
            keep_alive_ = keep_alive_ || is_lowercase_of<"keep-alive">(option);
        });
        return;
    case bhttp::field::content_length:
        meaning_error_ = take_content_length(value);
        return;
    case bhttp::field::transfer_encoding:
        meaning_error_ = take_transfer_encoding(value);
        if (meaning_error_) {
            return;
        }
        break;
    default:
        break;
    }
    if (!head_.fields.add(field, value, max_kept_value)) {
        meaning_error_ = bhttp::error::header_limit;
    }
}

// A Content-Length may repeat its value in a list or on several lines (RFC 9110 section
// 8.6), but never differ, and never stand beside chunked framing.
RequestParser::error_code RequestParser::take_content_length(std::string_view value) {
    if (chunked_line_) {
        return bhttp::error::bad_content_length;
    }
    for (;;) {
        const std::size_t comma = value.find(',');
        // Content-Length = 1*DIGIT (RFC 9110 section 8.6); a length past 64 bits is no length.
        const auto length = parse_decimal<std::uint64_t>(trim_ows(value.substr(0, comma)));
        if (!length) {
            return bhttp::error::bad_content_length;
        }
        if (content_length_ && *content_length_ != *length) {
            return bhttp::error::multiple_content_length;
        }
        content_length_ = *length;
        if (comma == std::string_view::npos) {
            return {};
        }
        value.remove_prefix(comma + 1);
    }
}

// Adds the line's codings to those of the lines before, one list for decide_framing. A line
// that ends in its only chunked has framed the body: a Transfer-Encoding line after it, or one
// after a Content-Length, refuses the head at once; every other fault waits for decide_framing.
RequestParser::error_code RequestParser::take_transfer_encoding(std::string_view value) {
    if (chunked_line_ || content_length_) {
        return bhttp::error::bad_transfer_encoding;
    }
    codings_sent_ = true;
    std::size_t line_chunked = 0;
    for_each_list_element(value, [&](std::string_view coding) {
        chunked_last_ = iequals(coding, "chunked");
        line_chunked += chunked_last_ ? 1 : 0;
        ++codings_;
    });
    chunked_codings_ += line_chunked;
    chunked_line_ = chunked_last_ && line_chunked == 1;
    return {};
}

BodyFraming RequestParser::decide_framing() const {
    using Kind = BodyFraming::Kind;
    if (!codings_sent_) {
        return content_length_ ? BodyFraming{Kind::length, *content_length_} : BodyFraming{};
    }
    // Transfer-Encoding is never sent beside Content-Length nor by an HTTP/1.0 client, and
    // chunked never twice (RFC 9112 section 6.1); unless chunked is the final coding the
    // body's length is unknown (section 6.3). Any other coding is one this server does not
    // know.
    if (head_.version < 11 || content_length_ || !chunked_last_ || chunked_codings_ > 1) {
        return {Kind::bad};
    }
    return {codings_ == 1 ? Kind::chunked : Kind::unknown_coding};
}

void RequestHead::clear() {
    method = bhttp::verb::unknown;
    method_text.clear();
    target.clear();
    if (target.capacity() > kept_storage_limit) {
        target.shrink_to_fit();
    }
    version = 11;
    host_count = 0;
    host_valid = true;
    keep_alive = true;
    framing = {};
    fields.clear();
}

void RequestParser::reset() {
    head_.clear();
    scan_ = Scan::method;
    refused_ = false;
    close_ = false;
    keep_alive_ = false;
    content_length_.reset();
    codings_sent_ = false;
    codings_ = 0;
    chunked_codings_ = 0;
    chunked_last_ = false;
    chunked_line_ = false;
    meaning_error_ = {};
    scanned_ = 0;
    version_bytes_ = 0;
    method_end_ = 0;
    target_end_ = 0;
    minor_at_ = 0;
    line_at_ = 0;
    name_end_ = 0;
}

Framing check_framing(const RequestHead& head) {
    if (head.host_count > 1 || (head.host_count == 0 && head.version >= 11) || !head.host_valid) {
        return Framing::bad_request;
    }
    switch (head.framing.kind) {
    case BodyFraming::Kind::bad:
        return Framing::bad_request;
    case BodyFraming::Kind::unknown_coding:
        return Framing::not_implemented;
    case BodyFraming::Kind::none:
    case BodyFraming::Kind::length:
    case BodyFraming::Kind::chunked:
        break;
    }
    return Framing::ok;
}

} // namespace http
