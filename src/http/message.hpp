#pragma once

#include "http/body.hpp"
#include "http/http_date.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// The request fields the server reads: Transfer-Encoding, Expect, Range, If-Range and the four
// preconditions. A field sent on several lines is one comma-separated list (RFC 9110 section
// 5.3), joined once the head is whole, so many lines cost no more than one long one. Values
// live in storage that clear() keeps, so a store reused for the next request allocates
// nothing once it has held one as large.
class RequestFields {
public:
    // Adds a line of field `name`, one the server reads; false when the field would then
    // hold more than `max_value` bytes.
    bool add(boost::beast::http::field name, std::string_view value, std::size_t max_value);
    // Joins the fields sent on several lines; find() sees them after this.
    void finish();
    void clear();

    std::optional<std::string_view> find(boost::beast::http::field name) const;
    // True when the request sent none of the fields kept here, as most requests do.
    bool empty() const { return lines_.empty(); }

private:
    static constexpr std::size_t kinds = 8;
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    static std::size_t kind_of(boost::beast::http::field name);

    struct Line {
        std::size_t kind;
        std::size_t offset;
        std::size_t size;
    };
    struct Value {
        std::size_t lines = 0;
        std::size_t offset = none; // in text_, or in joined_ when lines > 1
        std::size_t size = 0;
    };
    std::string text_;        // the values of the lines, one after another
    std::string joined_;      // the values of the fields sent on several lines
    std::vector<Line> lines_; // every line, while the head is read
    std::array<Value, kinds> values_{};
};

// What a handler sees of a request whose head has been read and routed.
struct Request {
    boost::beast::http::verb method = boost::beast::http::verb::unknown;
    std::string_view method_text;
    unsigned version = 11; // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::string path;      // percent-decoded, without the query
    std::string_view query;
    // The fields the server reads; a field sent on several lines holds them as one list.
    const RequestFields* fields = nullptr;
    // The time the response's Date will carry.
    unix_seconds now = 0;

    // The value of header `name`, if the request has one.
    std::optional<std::string_view> header(boost::beast::http::field name) const {
        if (fields == nullptr || fields->empty()) {
            return std::nullopt;
        }
        return fields->find(name);
    }
};

// What becomes of the request body once the response is decided.
enum class RequestBody {
    none,  // the request has none
    skip,  // read it past before answering, so the connection can serve the next request
    leave, // leave it unread; the connection closes after the response
};

// One complete answer: the status, the fields and the body as the handler or the server left
// them, and what the connection does afterwards. Content-Length, Date and Connection are
// added when the head is written. Field names are the program's own literals. A reset keeps
// the storage, so a reused response allocates nothing for the next request.
class Response {
public:
    using Field = std::pair<std::string_view, std::string>;

    unsigned status = 200;
    Body body;
    bool keep_alive = true;
    unsigned request_version = 11; // an HTTP/1.0 client is told when the connection stays open
    bool send_body = true;         // false for HEAD: the head announces a body that never follows
    RequestBody request_body = RequestBody::none;

    void set(std::string_view name, std::string_view value);
    void erase(std::string_view name);
    std::span<const Field> fields() const { return {fields_.data(), used_}; }

    void reset();

    // The text of the last Last-Modified time formatted for this response's connection,
    // keyed by the time alone: a reset keeps it, and it never stands for another time.
    HttpDateText last_modified_text;

private:
    std::vector<Field> fields_; // the first used_ are in use; the rest keep their storage
    std::size_t used_ = 0;
};

// What a handler writes its answer through.
class ResponseWriter {
public:
    explicit ResponseWriter(Response& response) : response_(response) {}

    Response& response() { return response_; }

    // A status with a one-line plain-text body: `text` and a newline.
    void error(unsigned status, std::string_view text);

private:
    Response& response_;
};

// Writes one complete response through `w` for the request `r`; never fails outward.
using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

} // namespace http
