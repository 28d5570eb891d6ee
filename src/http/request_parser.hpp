#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <string>

namespace http {

// A request head as this server keeps it: the request line, and only the header fields that
// it acts on. Others are checked for syntax and dropped, so a head of many or long unknown
// fields costs no memory.
struct RequestHead {
    boost::beast::http::verb method = boost::beast::http::verb::unknown;
    std::string method_text;
    std::string target;
    unsigned version = 11;
    std::size_t host_count = 0; // Host is counted, not kept: nothing here reads its value
    boost::beast::http::fields fields;
};

// Whether this server reads header `name`.
bool is_interpreted_field(boost::beast::http::field name);

// An HTTP/1.x request parser that keeps the head and discards the body as it streams past.
// A field this server reads that is too long to keep is reported as error::header_limit.
class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    RequestParser();

    RequestHead& head() { return head_; }

private:
    using error_code = boost::system::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb method, string_view method_str,
                         string_view target, int version, error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code& ec) override;
    void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code& ec) override { ec = {}; }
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
};

} // namespace http
