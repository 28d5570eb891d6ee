/*
 * Checks how one parsed request head becomes a response: its status, whether the connection stays
 * open, whether a body is sent and what happens to the request's own body. Raw text goes through
 * the request parser, and the resulting head goes to http::exchange together with a recording
 * handler and a fixed time. The tests then look at the filled response and at what the handler
 * saw. The last test calls http::refuse on a response that an exchange has already filled, since
 * it checks which earlier decisions survive.
 */
#include "http/exchange.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http::RequestBody;
using http::Response;

// The head of `raw`, parsed as the connection parses it.
http::RequestHead parse(std::string raw) {
    http::RequestParser parser;
    boost::system::error_code ec;
    parser.feed(boost::asio::buffer(raw), ec);
    // A non-fatal check, because the fatal ASSERT macros work only in functions that return void.
    EXPECT_TRUE(parser.is_header_done()) << raw << ec.message();
    return parser.head();
}

// A handler that records what it was given and answers with a short text.
struct Recorder {
    int calls = 0;
    std::string path;
    std::string query;
    http::unix_seconds now = 0;
    // The returned handler holds a pointer to this recorder, which must outlive each call.
    // Recorder().handler() as an argument is still fine, as the temporary lives until the end of
    // the full expression.
    http::Handler handler() {
        return [this](http::ResponseWriter& w, const http::Request& r) {
            ++calls;
            path = r.path;
            query = std::string(r.query);
            now = r.now;
            w.response().body.set_text("page");
        };
    }
};

TEST(Exchange, DecidesTheConnectionAndTheRequestBody) {
    struct Case {
        std::string head;
        unsigned status;
        bool keep_alive;
        bool send_body;
        RequestBody request_body;
    };
    // HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless asked to stay.
    // send_body is false for exactly the HEAD rows, errors included. A request body is skipped
    // when the connection goes on, and left when it closes; a Content-Length of 0 counts as no
    // body. Chunked as the last of several codings gives 501, but chunked followed by gzip gives
    // 400.
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200, true, true, RequestBody::none},
        {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", 200, true, false, RequestBody::none},
        {"GET / HTTP/1.0\r\n\r\n", 200, false, true, RequestBody::none},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, true, true, RequestBody::none},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, false, true,
         RequestBody::none},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n", 200, true, true,
         RequestBody::skip},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 200, true, true,
         RequestBody::none},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 200, true, true,
         RequestBody::skip},
        // Whoever waits for 100 Continue may never send the body: it is left, and so is the
        // connection.
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-Continue\r\n\r\n", 200,
         false, true, RequestBody::leave},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\n", 200, false,
         true, RequestBody::leave},
        {"GET / HTTP/1.1\r\n\r\n", 400, false, true, RequestBody::leave},
        {"HEAD / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, false, false, RequestBody::leave},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501, false, true,
         RequestBody::leave},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400, false, true,
         RequestBody::leave},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400, false, true,
         RequestBody::leave},
        {"HEAD / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n", 400,
         false, false, RequestBody::leave},
        // A head whose Host is wrong gets 400 before its codings are answered.
        {"POST / HTTP/1.1\r\nHost: a b\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400, false,
         true, RequestBody::leave},
        {"GET /#x HTTP/1.1\r\nHost: x\r\n\r\n", 400, false, true, RequestBody::leave},
        {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400, false, true, RequestBody::leave},
        {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200, true, true, RequestBody::none},
        {"GET //x HTTP/1.1\r\nHost: x\r\n\r\n", 301, true, true, RequestBody::none},
    };
    for (const auto& c : cases) {
        // Both are new for each row, so the call count and the response belong to this head alone.
        Recorder recorder;
        Response res;
        http::exchange(parse(c.head), recorder.handler(), 1000, res);
        EXPECT_EQ(res.status, c.status) << c.head;
        EXPECT_EQ(res.keep_alive, c.keep_alive) << c.head;
        EXPECT_EQ(res.send_body, c.send_body) << c.head;
        EXPECT_EQ(res.request_body, c.request_body) << c.head;
        // The bool compares as 1 or 0. Redirects and errors must not reach the handler, nor must
        // "OPTIONS *", although it gets 200. The search covers the whole head, so a star in a
        // header of a new row would also mean no call.
        EXPECT_EQ(recorder.calls, c.status == 200 && c.head.find('*') == std::string::npos)
            << c.head;
    }
}

// The target is a full URL, of which only the path and query reach the handler. The path is
// decoded, while the query keeps its %20.
TEST(Exchange, TheHandlerGetsTheDecodedPathTheQueryAndTheTime) {
    Recorder recorder;
    Response res;
    http::exchange(parse("GET http://example.com:80/a%20b?c=%20 HTTP/1.1\r\nHost: x\r\n\r\n"),
                   recorder.handler(), 1234, res);
    EXPECT_EQ(recorder.path, "/a b");
    EXPECT_EQ(recorder.query, "c=%20");
    EXPECT_EQ(recorder.now, 1234);
    // The length of "page", the text the recorder answers with.
    EXPECT_EQ(res.body.length(), 4u);
}

TEST(Exchange, ARedirectKeepsTheQuery) {
    Response res;
    http::exchange(parse("GET /a/./b//?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"), Recorder().handler(), 0,
                   res);
    ASSERT_EQ(res.status, 301u);
    // Fatal, because the lines below index the first field.
    ASSERT_EQ(res.fields().size(), 1u);
    EXPECT_EQ(res.fields()[0].first, "Location");
    // The dot segment goes and the double slash becomes one, but the trailing slash stays.
    EXPECT_EQ(res.fields()[0].second, "/a/b/?q=1");
    EXPECT_EQ(res.body.length(), 0u);
}

// The exchange alone would keep this connection open, as the client asked for it; the refusal must
// turn that off. That the request was a HEAD, and its version, must survive.
TEST(Exchange, ARefusalReplacesTheAnswerButKeepsHeadWithoutABody) {
    Response res;
    http::exchange(parse("HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"), Recorder().handler(),
                   0, res);
    http::refuse(res, 400, "400 Bad Request");
    EXPECT_EQ(res.status, 400u);
    EXPECT_FALSE(res.send_body);
    EXPECT_FALSE(res.keep_alive);
    // HTTP/1.0, written as major version times ten plus minor.
    EXPECT_EQ(res.request_version, 10u);
    // The length is set although no body is sent; it is one more than the 15 characters passed in.
    EXPECT_EQ(res.body.length(), 16u);
}

} // namespace
