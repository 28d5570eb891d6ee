#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// A request head as this server keeps it: the request line, the framing the parser found,
// and only the header fields that the server acts on. Others are checked for syntax and
// dropped, so a head of many or long unknown fields costs no memory.
struct RequestHead {
    boost::beast::http::verb method = boost::beast::http::verb::unknown;
    std::string method_text;
    std::string target;
    unsigned version = 11;      // an HTTP/1.x above 1.1 is read as 1.1 (RFC 9110 section 2.5)
    std::size_t host_count = 0; // Host is counted and checked, not kept
    bool host_valid = true;
    bool keep_alive = true;
    bool chunked = false;
    std::optional<std::uint64_t> content_length;
    // A field sent on several lines is kept as one comma-separated list (RFC 9110 section
    // 5.3), so a field that allows one value only is then invalid and ignored.
    boost::beast::http::fields fields;
};

// Whether a body follows the head: chunked, or a Content-Length above zero.
inline bool has_body(const RequestHead& head) {
    return head.chunked || head.content_length.value_or(0) > 0;
}

// The whole of a request head, from the request line to the empty line, may take this many
// bytes (1 MiB and the 4 KiB read beyond it before giving up); more is error::header_limit.
inline constexpr std::size_t max_head_bytes = (1 << 20) + 4096;

// An HTTP/1.x request head parser. It checks each byte of the head as it arrives, refusing
// the first one the head's syntax does not allow (a bare CR or LF, a control byte, obsolete
// line folding: RFC 9112 sections 2.2 and 5.2), and parses the fields only once the head is
// whole, so its verdict does not depend on how the bytes arrive. A head longer than
// max_head_bytes, or a field this server reads that is too long to keep, is
// error::header_limit. The body is left to the caller.
class RequestParser : private boost::beast::http::basic_parser<true> {
public:
    RequestParser();

    // Checks `bytes`, the head from its first byte (what earlier calls were given, with more
    // appended), and returns how many it took: none until the head is whole, then the head.
    // The request line may be rewritten in place (the version of an HTTP/1.x above 1.1), which
    // is why the bytes are mutable.
    std::size_t feed(boost::asio::mutable_buffer bytes, boost::system::error_code& ec);

    // Whether any byte of the head has been fed.
    bool got_some() const { return scanned_ > 0; }
    using basic_parser::is_header_done;

    RequestHead& head() { return head_; }

private:
    using error_code = boost::system::error_code;
    using string_view = boost::beast::string_view;

    // Where the byte-by-byte check of the head stands.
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
    // Checks the byte at `at` of the request line, or the run of bytes it begins, leaving `at`
    // on the last byte checked: nothing to go on with the next byte, else where the check
    // stops (an error, or none while more bytes are needed).
    std::optional<error_code> scan_request_line(const char* data, std::size_t& at,
                                                std::size_t size);
    // The same for the field lines and the empty line that ends the head.
    std::optional<error_code> scan_field_lines(const char* data, std::size_t& at, std::size_t size);

    void on_request_impl(boost::beast::http::verb method, string_view method_str,
                         string_view target, int version, error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code& ec) override;
    void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
        ec = {};
    }
    std::size_t on_body_impl(string_view body, error_code& ec) override {
        ec = {};
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
        ec = {};
        return body.size();
    }
    void on_finish_impl(error_code& ec) override { ec = {}; }

    RequestHead head_;
    Scan scan_ = Scan::method;
    std::size_t scanned_ = 0; // head bytes checked by earlier calls
    std::size_t version_bytes_ = 0;
    std::size_t minor_at_ = 0; // where the minor version digit stands
};

enum class Framing {
    ok,
    bad_request,     // 400, and the connection cannot be trusted any further
    not_implemented, // 501: a transfer coding this server does not know
};

// The checks on a request head that the parser leaves to its user: one valid Host in
// HTTP/1.1 (RFC 9112 section 3.2); a Transfer-Encoding never next to Content-Length nor in
// HTTP/1.0 (section 6.1), whose final coding is chunked, else the body's length is unknown
// (section 6.3), and which holds no other coding, as this server knows none (501).
Framing check_framing(const RequestHead& head);

} // namespace http
