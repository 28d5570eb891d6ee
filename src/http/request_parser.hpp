#pragma once

#include "http/message.hpp"
#include "http/request_body.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// A request head as this server keeps it: the request line, the framing of its body as the
// parser decided it, and only the header fields that the server acts on. Others are checked for
// syntax and dropped, so a head of many or long unknown fields costs no memory.
struct RequestHead {
    boost::beast::http::verb method = boost::beast::http::verb::unknown;
    std::string method_text;
    std::string target;
    unsigned version = 11;      // an HTTP/1.x above 1.1 is read as 1.1 (RFC 9110 section 2.5)
    std::size_t host_count = 0; // Host is counted and checked, not kept
    bool host_valid = true;
    bool keep_alive = true;
    BodyFraming framing;
    // A field sent on several lines is kept as one comma-separated list (RFC 9110 section
    // 5.3), so a field that allows one value only is then invalid and ignored.
    RequestFields fields;

    // Empties the head for the next request, keeping the storage of its texts unless one
    // unusual request made it large.
    void clear();
};

// Whether a body follows the head: chunked, or a Content-Length above zero.
inline bool has_body(const RequestHead& head) {
    return head.framing.kind == BodyFraming::Kind::chunked ||
           (head.framing.kind == BodyFraming::Kind::length && head.framing.length > 0);
}

// The whole of a request head, from the request line to the empty line, may take this many
// bytes (1 MiB and the 4 KiB read beyond it before giving up); more is error::header_limit.
inline constexpr std::size_t max_head_bytes = (1 << 20) + 4096;

// An HTTP/1.x request head parser. One pass over the head checks each byte as it arrives,
// refusing the first one the head's syntax does not allow (a bare CR or LF, a control byte,
// obsolete line folding: RFC 9112 sections 2.2 and 5.2), and takes the meaning of each line
// as soon as the line is whole: the request line, and the fields this server acts on. An
// error in a field's meaning is reported only once the head is whole, after every byte has
// passed the syntax check, so the verdict depends neither on how the bytes arrive nor on
// where the first fault stands. A head longer than max_head_bytes, or a field this server
// reads that is too long to keep, is error::header_limit. The framing of the body is decided
// once the head is whole; the body itself is left to the caller.
class RequestParser {
public:
    // Checks `bytes`, the head from its first byte (what earlier calls were given, with more
    // appended), and returns how many it took: none until the head is whole, then the head.
    std::size_t feed(boost::asio::const_buffer bytes, boost::system::error_code& ec);

    // Whether any byte of the head has been fed.
    bool got_some() const { return scanned_ > 0; }
    // Whether the head is whole and was taken.
    bool is_header_done() const { return scan_ == Scan::done && !refused_; }

    RequestHead& head() { return head_; }

    // Readies the parser for the next head, keeping the storage the last one used.
    void reset();

private:
    using error_code = boost::system::error_code;

    // Where the check of the head stands.
    enum class Scan : std::uint8_t {
        method,
        target_first,
        target,
        version, // "HTTP/1." and the minor digit; version_bytes_ counts what came
        request_line_lf,
        line_start, // a field line or the empty line that ends the head
        name,
        value,
        field_lf,
        end_lf,
        done,
    };

    // Checks the bytes from scanned_ up to `size`; the first error, if any.
    error_code scan(const char* data, std::size_t size);
    // Check the request line, and the field lines with the empty line that ends the head,
    // from `at`, leaving `at` after the last byte taken: an error, else none, when the bytes
    // ran out or the part is whole.
    error_code scan_request_line(const char* data, std::size_t& at, std::size_t size);
    error_code scan_field_lines(const char* data, std::size_t& at, std::size_t size);

    // The meaning of the request line, now that it is whole.
    void take_request_line(const char* data);
    // The meaning of the field line from line_at_ to the CR at `cr`.
    void take_field(const char* data, std::size_t cr);
    error_code take_content_length(std::string_view value);
    error_code take_transfer_encoding(std::string_view value);
    // The framing of the body, from what the framing fields said, once the head is whole.
    BodyFraming decide_framing() const;

    // reset() sets each of these back as it is here.
    RequestHead head_;
    Scan scan_ = Scan::method;
    bool refused_ = false;
    // What the fields said of the connection and the body's framing.
    bool close_ = false;
    bool keep_alive_ = false;
    std::optional<std::uint64_t> content_length_;
    bool codings_sent_ = false; // a Transfer-Encoding line came, if only an empty one
    std::size_t codings_ = 0;   // of every Transfer-Encoding line, in order
    std::size_t chunked_codings_ = 0;
    bool chunked_last_ = false; // the last of the codings is chunked
    bool chunked_line_ = false; // the last Transfer-Encoding line ended in its only chunked

    error_code meaning_error_; // the first field whose meaning was refused
    std::size_t scanned_ = 0;  // head bytes checked by earlier calls
    std::size_t version_bytes_ = 0;
    // Where the parts of the line being checked stand.
    std::size_t method_end_ = 0;
    std::size_t target_end_ = 0;
    std::size_t minor_at_ = 0;
    std::size_t line_at_ = 0;
    std::size_t name_end_ = 0;
};

enum class Framing {
    ok,
    bad_request,     // 400, and the connection cannot be trusted any further
    not_implemented, // 501: a transfer coding this server does not know
};

// The answer to a head the parser took: one valid Host in HTTP/1.1 (RFC 9112 section 3.2),
// else 400, then the answer its body's framing gets (BodyFraming::Kind::bad: 400;
// unknown_coding: 501).
Framing check_framing(const RequestHead& head);

} // namespace http
