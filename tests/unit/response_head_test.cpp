#include "http/response_head.hpp"

#include <boost/beast/http/status.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr std::string_view date = "Sun, 06 Nov 1994 08:49:37 GMT";

std::string head_of(const http::Response& res) {
    std::string out = "left over";
    http::write_response_head(out, res, date);
    return out;
}

TEST(ResponseHead, AnnouncesLengthAndConnectionAsTheClientNeeds) {
    http::Response res;
    res.set("Content-Type", "text/plain");
    res.body.set_text("hello");
    EXPECT_EQ(head_of(res), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 5\r\n\r\n");

    // HEAD announces the length it does not send.
    res.send_body = false;
    EXPECT_NE(head_of(res).find("Content-Length: 5\r\n"), std::string::npos);

    res.request_version = 10;
    EXPECT_NE(head_of(res).find("\r\nConnection: keep-alive\r\n\r\n"), std::string::npos);
    res.keep_alive = false;
    EXPECT_NE(head_of(res).find("\r\nConnection: close\r\n\r\n"), std::string::npos);
    res.request_version = 11;
    EXPECT_NE(head_of(res).find("\r\nConnection: close\r\n\r\n"), std::string::npos);

    http::Response not_modified;
    not_modified.status = 304;
    not_modified.body.set_none();
    EXPECT_EQ(head_of(not_modified),
              "HTTP/1.1 304 Not Modified\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
}

TEST(ResponseHead, EveryStatusTheServerSendsHasItsReason) {
    for (unsigned status :
         {200u, 206u, 301u, 304u, 400u, 403u, 404u, 412u, 416u, 431u, 500u, 501u}) {
        http::Response res;
        res.status = status;
        const std::string head = head_of(res);
        const std::string line = head.substr(0, head.find("\r\n"));
        EXPECT_GT(line.size(), 13u) << line;
        EXPECT_EQ(line.substr(0, 13), "HTTP/1.1 " + std::to_string(status) + " ");
    }
}

// Field values of every length up to well past the short copies, and lengths of every number
// of digits, come out exactly.
TEST(ResponseHead, WritesEveryFieldAndLengthAsGiven) {
    for (std::size_t size = 0; size <= 80; ++size) {
        http::Response res;
        std::string value;
        for (std::size_t i = 0; i < size; ++i) {
            value += static_cast<char>('a' + i % 26);
        }
        res.set("X-Value", value);
        res.set("X", "y");
        res.body.set_text(std::string(size * size * 37 % 100003, 'b'));
        EXPECT_EQ(head_of(res), "HTTP/1.1 200 OK\r\nX-Value: " + value + "\r\nX: y\r\nDate: " +
                                    std::string(date) + "\r\nContent-Length: " +
                                    std::to_string(size * size * 37 % 100003) + "\r\n\r\n")
            << size;
    }
    for (unsigned status : {100u, 206u, 999u, 1000u, 0u}) {
        http::Response res;
        res.status = status;
        const std::string reason(
            boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
        EXPECT_EQ(head_of(res), "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nDate: " +
                                    std::string(date) + "\r\nContent-Length: 0\r\n\r\n")
            << status;
    }
    // A longer head than the storage held: the whole of it.
    std::string out = "x";
    http::Response big;
    big.set("X-Big", std::string(1000, 'v'));
    http::write_response_head(out, big, date);
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1000, 'v') +
                       "\r\nDate: " + std::string(date) + "\r\nContent-Length: 0\r\n\r\n");
    // A shorter one than the storage held: nothing of the last.
    http::Response small;
    small.body.set_none();
    http::write_response_head(out, small, date);
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nDate: " + std::string(date) + "\r\n\r\n");
}

// A 200's status line is written from a literal: it must be the one the look-up gives.
TEST(ResponseHead, AnOkStatusLineIsTheOneTheLookUpGives) {
    http::Response res;
    const std::string reason(boost::beast::http::obsolete_reason(boost::beast::http::status::ok));
    const std::string head = head_of(res);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 200 " + reason);
}

// Every piece at its longest (a four-digit status, a 20-digit length, the longer Connection
// field) fits the room measured for it, into storage that held nothing or a longer head.
TEST(ResponseHead, TheLongestPiecesFitTheirRoom) {
    constexpr auto longest = std::numeric_limits<std::uint64_t>::max();
    for (const std::size_t held : {std::size_t{0}, std::size_t{2000}}) {
        http::Response res;
        res.status = 1000;
        res.request_version = 10;
        res.set("X", std::string(40, 'v'));
        res.body.set_file(File(), http::ByteRange{0, longest});
        const std::string reason(
            boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(1000)));
        std::string out(held, 'x');
        http::write_response_head(out, res, date);
        EXPECT_EQ(out, "HTTP/1.1 1000 " + reason + "\r\nX: " + std::string(40, 'v') + "\r\nDate: " +
                           std::string(date) + "\r\nContent-Length: " + std::to_string(longest) +
                           "\r\nConnection: keep-alive\r\n\r\n")
            << held;
    }
}

} // namespace
