#include "http/request_parser.hpp"

#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace bhttp = boost::beast::http;
using http::Framing;
using http::RequestParser;

// Feeds `raw` to `parser` in pieces of `step` bytes, as reads would deliver them; the error
// that ended the head, if any.
boost::system::error_code feed(RequestParser& parser, std::string raw, std::size_t step) {
    std::string buffer;
    std::size_t next = 0;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t used = parser.feed(boost::asio::buffer(buffer), ec);
        buffer.erase(0, used);
        if (parser.is_header_done() || (ec && ec != bhttp::error::need_more)) {
            return ec;
        }
        if (used == 0) {
            if (next == raw.size()) {
                return bhttp::error::partial_message;
            }
            buffer += raw.substr(next, step);
            next = std::min(raw.size(), next + step);
        }
    }
}

TEST(RequestParser, FramingChecks) {
    struct Case {
        std::string head;
        Framing expected;
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", Framing::ok},
        {"GET / HTTP/1.0\r\n\r\n", Framing::ok},
        {"GET / HTTP/1.1\r\n\r\n", Framing::bad_request},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Framing::bad_request},
        {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", Framing::bad_request},
        {"GET / HTTP/1.1\r\nHost:\r\n\r\n", Framing::ok},
        {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", Framing::ok},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Framing::bad_request},
        {"GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", Framing::bad_request},
        {"GET / HTTP/1.1\r\nHost: example.com/x\r\n\r\n", Framing::bad_request},
        {"GET / HTTP/1.0\r\nHost: a@b\r\n\r\n", Framing::bad_request},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", Framing::ok},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked \r\n\r\n", Framing::ok},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         Framing::not_implemented},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", Framing::not_implemented},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
         Framing::bad_request},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", Framing::bad_request},
    };
    for (const auto& c : cases) {
        RequestParser parser;
        ASSERT_FALSE(feed(parser, c.head, c.head.size())) << c.head;
        EXPECT_EQ(http::check_framing(parser.head()), c.expected) << c.head;
    }
}

TEST(RequestParser, KeepsTheRequestLineAndTheFieldsItActsOn) {
    RequestParser parser;
    ASSERT_FALSE(feed(parser,
                      "GET /x?y HTTP/1.2\r\nHost: a\r\nIf-Modified-Since: d1\r\nX-Other: 1\r\n"
                      "if-modified-since: d2\r\nIf-None-Match: \"a\"\r\nConnection: close\r\n\r\n",
                      1000));
    const http::RequestHead& head = parser.head();
    EXPECT_EQ(head.method, bhttp::verb::get);
    EXPECT_EQ(head.target, "/x?y");
    EXPECT_EQ(head.version, 11u); // HTTP/1.2 is served as HTTP/1.1
    EXPECT_EQ(head.host_count, 1u);
    EXPECT_FALSE(head.keep_alive);
    EXPECT_EQ(head.fields.count(bhttp::field::if_modified_since), 1u);
    EXPECT_EQ(head.fields[bhttp::field::if_modified_since], "d1, d2");
    EXPECT_EQ(head.fields[bhttp::field::if_none_match], "\"a\"");
    EXPECT_EQ(head.fields.count("X-Other"), 0u);
}

TEST(RequestParser, RefusesWhatItCannotTrust) {
    const std::vector<std::pair<std::string, boost::system::error_code>> cases = {
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", bhttp::error::bad_value},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n\tb\r\n\r\n", bhttp::error::bad_value},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: x\r\n chunked\r\n\r\n", bhttp::error::bad_value},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         bhttp::error::bad_transfer_encoding},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         bhttp::error::bad_content_length},
        {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", bhttp::error::bad_version},
        {"GET / HTTP/1.10\r\nHost: a\r\n\r\n", bhttp::error::bad_version},
        {"GET / HTTP/1.1\r\nIf-None-Match: " + std::string(70000, 'a') + "\r\n\r\n",
         bhttp::error::header_limit},
    };
    for (const auto& [raw, expected] : cases) {
        for (std::size_t step : {raw.size(), std::size_t{1}}) {
            RequestParser parser;
            EXPECT_EQ(feed(parser, raw, step), expected) << raw.substr(0, 60) << " by " << step;
        }
    }
}

TEST(RequestParser, TheHeadLimitHoldsHoweverTheBytesArrive) {
    const std::string start = "GET / HTTP/1.1\r\nHost: x\r\n";
    std::string fits = start;
    while (fits.size() < http::max_head_bytes - 200) {
        fits += "X-Fill: " + std::string(90, 'a') + "\r\n";
    }
    fits += "\r\n";
    const std::string over =
        fits.substr(0, fits.size() - 2) + "X: " + std::string(300, 'b') + "\r\n\r\n";
    ASSERT_LE(fits.size(), http::max_head_bytes);
    ASSERT_GT(over.size(), http::max_head_bytes);
    for (std::size_t step : {std::size_t{1} << 21, std::size_t{65536}, std::size_t{4000}}) {
        RequestParser accepted;
        EXPECT_FALSE(feed(accepted, fits, step)) << step;
        RequestParser refused;
        EXPECT_EQ(feed(refused, over, step), bhttp::error::header_limit) << step;
    }
}

} // namespace
