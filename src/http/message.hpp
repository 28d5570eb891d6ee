#pragma once

#include "file.hpp"
#include "http/ranges.hpp"

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// What a handler sees of a request whose head has been read and routed.
struct Request {
    boost::beast::http::verb method = boost::beast::http::verb::unknown;
    std::string_view method_text;
    unsigned version = 11; // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::string path;      // percent-decoded, without the query
    std::string_view query;
    const boost::beast::http::fields* fields = nullptr;

    // The first value of header `name`, if the request has one.
    std::optional<std::string_view> header(boost::beast::http::field name) const;
};

// A response as the handler leaves it: status, header fields and a body that the server
// sends afterwards. Content-Length, Date and Connection are the server's to add. Field names
// are the program's own literals. A reset keeps the storage, so a reused response allocates
// nothing for the next request.
class Response {
public:
    // The body: nothing, a text, or runs of an open file with literal text between them.
    struct FileBody {
        File file;
        std::vector<ByteRange> ranges;  // one range, or one per multipart part
        std::vector<std::string> heads; // multipart only: the text before each range
        std::string tail;               // multipart only: the closing delimiter
    };
    using Field = std::pair<std::string_view, std::string>;

    unsigned status = 200;

    void set(std::string_view name, std::string_view value);
    void erase(std::string_view name);
    std::span<const Field> fields() const { return {fields_.data(), used_}; }

    // The body length clients are told, which a HEAD response announces but does not send.
    std::uint64_t content_length() const { return content_length_; }
    // False for responses that carry no Content-Length at all, such as 304.
    bool has_content_length() const { return has_content_length_; }
    bool send_body() const { return send_body_; }
    const std::string& text() const { return text_; }
    FileBody* file_body() { return file_ ? &*file_ : nullptr; }

    // A text body, `text` followed by `line_end`.
    void set_text(std::string_view text, std::string_view line_end = {});
    void set_file(FileBody body, std::uint64_t content_length);
    void set_no_body(); // a body-less status such as 304: no Content-Length either
    void omit_body() { send_body_ = false; }

    void reset();

private:
    std::vector<Field> fields_; // the first used_ are in use; the rest keep their storage
    std::size_t used_ = 0;
    std::string text_;
    std::optional<FileBody> file_;
    std::uint64_t content_length_ = 0;
    bool has_content_length_ = true;
    bool send_body_ = true;
};

// The handler's two ways to answer, and the response they fill in.
class ResponseWriter {
public:
    explicit ResponseWriter(Response& response) : response_(response) {}

    Response& response() { return response_; }

    // A status with a one-line plain-text body: `text` and a newline.
    void error(unsigned status, std::string_view text);

    // Answers with the file at `path`, honouring the request's conditional and range headers.
    void serve_file(const Request& r, const std::filesystem::path& path);

private:
    Response& response_;
};

// Writes one complete response through `w` for the request `r`; never fails outward.
using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

} // namespace http
