// A connection served by the server's own connection code over an in-memory stream: raw
// request bytes in, split and cut anywhere, raw response bytes out, with the program's own
// root page handler behind it.

#include "server.hpp"
#include "support/memory_stream.hpp"
#include "support/page_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view page = "<!DOCTYPE html><title>t</title><p>0123456789</p>\n";

struct PageDir : support::PageDir {
    PageDir() : support::PageDir("connection-test", page) {}
};

// The connection as it ended when a client sent `input` and then closed, the server reading
// at most `read_size` and writing at most `write_size` bytes at a time.
std::shared_ptr<support::Wire>
serve(const std::filesystem::path& index, std::string_view input, std::size_t read_size,
      std::size_t write_size = std::numeric_limits<std::size_t>::max()) {
    const http::Handler handler = RootPageHandler(index);
    support::Wire wire;
    wire.pieces = support::pieces_of(input, read_size);
    wire.write_size = write_size;
    return support::converse(handler, std::move(wire));
}

// Everything the server writes back to such a client.
std::string converse(const std::filesystem::path& index, std::string_view input,
                     std::size_t read_size,
                     std::size_t write_size = std::numeric_limits<std::size_t>::max()) {
    return serve(index, input, read_size, write_size)->out;
}

// The parts of a conversation that differ from run to run: the Date and the multipart boundary.
std::string normalised(std::string out) {
    out = std::regex_replace(out, std::regex("Date: [^\r]*\r\n"), "Date: -\r\n");
    return std::regex_replace(out, std::regex("[0-9a-f]{32}"), "BOUNDARY");
}

// The status codes of the responses in `out`, in order.
std::vector<int> statuses(std::string_view out) {
    std::vector<int> found;
    const std::regex status_line("HTTP/1\\.1 (\\d{3}) ");
    const std::string text(out);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), status_line);
         it != std::sregex_iterator(); ++it) {
        found.push_back(std::stoi((*it)[1]));
    }
    return found;
}

const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

struct Case {
    std::string input;
    std::vector<int> statuses;
};

// Requests whose answers the loop decides by itself or through the handler, each followed by
// what the server answers, in order; a refusal closes the connection, so nothing after it is
// answered.
const std::vector<Case> cases = {
    {get + get, {200, 200}},
    {"\r\n\r\n" + get, {200}},
    {"\n" + get, {200}},
    {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n" + get, {200, 200}},
    {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get, {200, 200}},
    {"GET / HTTP/1.0\r\n\r\n" + get, {200}},
    {"GET / HTTP/1.2\r\nHost: x\r\n\r\n" + get, {200, 200}},
    {"GET / HTTP/1.5\r\nHost: x\r\n\r\n" + get, {200, 200}},
    {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 700\r\n\r\n" + std::string(700, 'b') +
         "GET / HTTP/1.5\r\nHost: x\r\n\r\n",
     {200, 200}},
    {"GET / HTTP/1.0\n\n" + get, {400}},
    {"GET / HTTP/1.1\r\nHost: x\r\n\n" + get, {400}},
    {"GET / HTTP/2.0\r\nHost: x\r\n\r\n" + get, {400}},
    {"GET /x HTTP/1.1\r\nHost: x\r\n\r\n", {404}},
    {"GET /a/../ HTTP/1.1\r\nHost: x\r\n\r\n" + get, {301, 200}},
    {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" + get, {200, 200}},
    {"GET * HTTP/1.1\r\nHost: x\r\n\r\n" + get, {400}},
    {"GET /#f HTTP/1.1\r\nHost: x\r\n\r\n" + get, {400}},
    {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n" + get, {400}},
    {"GET / HTTP/1.1\r\nHost: a:b\r\n\r\n" + get, {400}},
    {"GET / HTTP/1.1\r\nHost: example.com/x\r\n\r\n" + get, {400}},
    {"GET http:///x HTTP/1.1\r\nHost: x\r\n\r\n" + get, {400}},
    {"GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n" + get, {400}},
    {"GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n\r\n" + get, {206, 200}},
    {"GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1,5-6\r\n\r\n" + get, {206, 200}},
    {"GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=999-\r\n\r\n" + get, {416, 200}},
    {"GET / HTTP/1.1\r\nHost: x\r\nRange: lines=x\r\n\r\n" + get, {200, 200}},
    {"GET / HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n" + get,
     {304, 200}},
    {"GET / HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
     "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n" +
         get,
     {200, 200}},
    {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + get, {200, 200}},
    {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n" + get, {200, 200}},
    {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
     "0\r\n\r\n" +
         get,
     {501}},
    {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + get, {400}},
    {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello" +
         get,
     {400}},
    {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5;ext=\"q\"\r\nhello\r\n0\r\nT: 1\r\n\r\n" +
         get,
     {200, 200}},
    {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5;a=\"x\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n\"\r\nhello\r\n0\r\n\r\n" +
         get,
     {400}},
    {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + get, {400}},
    {"HEAD / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", {400}},
    {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello" + get,
     {200}},
    {"GARBAGE\r\n\r\n" + get, {400}},
    {"GET / HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + std::string(70000, 'a') + "\r\n\r\n" + get,
     {431}},
    {"GET / HTTP/1.1\r\nHost: x\r\n", {}}, // the client left mid-head
    {"\r\n\r", {}},
    // A head cut short is answered as one read of it would be: refused where its bytes are
    // already wrong, and otherwise left unanswered.
    {"GET /\x01", {400}},
    {"GET / HTTP/1.1\r\nHost: x\r\nX: \x01", {400}},
    {"GET / HTT\r\n\r\nX", {400}},
    {"GET / H\r\n\r\n" + get, {400}},
};

TEST(Connection, AnswersInOrderAndStopsAfterARefusal) {
    const PageDir dir;
    for (const auto& c : cases) {
        const std::string out = converse(dir.index(), c.input, 1 << 20);
        EXPECT_EQ(statuses(out), c.statuses) << c.input.substr(0, 120);
    }
}

TEST(Connection, TheAnswerDoesNotDependOnHowTheBytesArrive) {
    const PageDir dir;
    for (const auto& c : cases) {
        const std::string whole = normalised(converse(dir.index(), c.input, 1 << 20));
        for (std::size_t read_size : {1, 2, 7}) {
            EXPECT_EQ(normalised(converse(dir.index(), c.input, read_size)), whole)
                << c.input.substr(0, 120) << " read " << read_size << " at a time";
        }
        // A write cut short leaves the rest of the response to the loop, which must neither
        // lose nor repeat a byte of it.
        for (std::size_t write_size : {1, 7}) {
            EXPECT_EQ(normalised(converse(dir.index(), c.input, 1 << 20, write_size)), whole)
                << c.input.substr(0, 120) << " written " << write_size << " at a time";
        }
    }
}

// A new connection whose first bytes are already in when it is taken on is read at once, not
// through the event loop; what it is answered is the same.
TEST(Connection, BytesInBeforeTheConnectionIsTakenOnAreAnsweredAlike) {
    const PageDir dir;
    const http::Handler handler = RootPageHandler(dir.index());
    for (const auto& c : cases) {
        const std::string whole = normalised(converse(dir.index(), c.input, 1 << 20));
        for (std::size_t read_size : {std::size_t{1} << 20, std::size_t{7}}) {
            support::Wire wire;
            wire.pieces = support::pieces_of(c.input, read_size);
            wire.arrived = true;
            const auto ended = support::converse(handler, std::move(wire));
            EXPECT_EQ(normalised(ended->out), whole)
                << c.input.substr(0, 120) << " read " << read_size << " at a time";
            EXPECT_TRUE(ended->closed) << c.input.substr(0, 120);
        }
    }
}

TEST(Connection, ResponsesAreFramedExactly) {
    const PageDir dir;
    const std::string out = converse(dir.index(),
                                     "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
                                     "GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n\r\n"
                                     "GET /x HTTP/1.0\r\n\r\n",
                                     1 << 20);
    const std::string expected = "HTTP/1.1 200 OK\r\n"
                                 "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                                 "Content-Type: text/html; charset=utf-8\r\n"
                                 "Accept-Ranges: bytes\r\n"
                                 "Date: -\r\n"
                                 "Content-Length: " +
                                 std::to_string(page.size()) +
                                 "\r\n\r\n"
                                 "HTTP/1.1 206 Partial Content\r\n"
                                 "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                                 "Content-Type: text/html; charset=utf-8\r\n"
                                 "Accept-Ranges: bytes\r\n"
                                 "Content-Range: bytes 0-9/" +
                                 std::to_string(page.size()) +
                                 "\r\n"
                                 "Date: -\r\n"
                                 "Content-Length: 10\r\n\r\n" +
                                 std::string(page.substr(0, 10)) +
                                 "HTTP/1.1 404 Not Found\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n"
                                 "X-Content-Type-Options: nosniff\r\n"
                                 "Date: -\r\n"
                                 "Content-Length: 19\r\n"
                                 "Connection: close\r\n\r\n"
                                 "404 page not found\n";
    EXPECT_EQ(normalised(out), expected);
}

// How a connection ends: kept open while the client is, closed when it leaves, and never
// closed while the client's bytes are still coming after a closing response: it is then
// half-closed and read to its end, so that what the client sends cannot turn the close into
// a reset that destroys the response (RFC 9112 section 9.6).
TEST(Connection, ClosesOnlyOnceTheClientCanNoLongerLoseTheResponse) {
    const PageDir dir;
    const std::string body(300000, 'b');
    struct Ending {
        std::string input;
        std::vector<int> statuses;
        bool leaves_bytes_behind;  // the last response is sent before the client's bytes end
        bool server_closes = true; // the last response closes the connection
    };
    const std::vector<Ending> endings = {
        {get + get, {200, 200}, false, false},
        {"GET / HTTP/1.0\r\n\r\n", {200}, false},
        {"POST / HTTP/1.0\r\nContent-Length: 300000\r\n\r\n" + body, {200}, true},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + get + get, {200}, true},
        {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\nExpect: 100-continue\r\n\r\n" +
             body,
         {200},
         true},
        {"GARBAGE\r\n\r\n" + body, {400}, true},
    };
    for (const auto& e : endings) {
        for (std::size_t read_size : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{1}}) {
            const auto wire = serve(dir.index(), e.input, read_size);
            const std::string what = e.input.substr(0, 60) + " read " + std::to_string(read_size);
            EXPECT_EQ(statuses(wire->out), e.statuses) << what;
            EXPECT_EQ(wire->unread(), 0u) << what;
            EXPECT_TRUE(wire->closed) << what;
            EXPECT_FALSE(wire->wrote_after_half_close) << what;
            // Lingering is only for a response that leaves before the client's bytes end.
            EXPECT_TRUE(e.leaves_bytes_behind || !wire->read_after_half_close) << what;
            // A closing response is followed by the half-close that ends it, whether the
            // connection lingers or not.
            EXPECT_EQ(wire->half_closed, e.server_closes) << what;
        }
    }
}

// The last bytes before a half-close go with last_write_flags, which let the system hold them
// back to leave with the connection's end; no other write does, as a response held back on a
// connection that stays open would wait there. A large response's earlier chunks leave at once.
TEST(Connection, OnlyTheWritesThatEndAConnectionWaitForItsEnd) {
    if (last_write_flags == 0) {
        GTEST_SKIP() << "this system cannot hold a write back for the half-close that follows";
    }
    const PageDir small;
    const support::PageDir large("connection-held", std::string(300 * 1024, 'l'));
    const std::string close = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    struct Ending {
        std::filesystem::path index;
        std::string input;
        bool server_closes;
    };
    const std::vector<Ending> endings = {
        {small.index(), get + get, false},
        {small.index(), "GET / HTTP/1.0\r\n\r\n", true},
        {small.index(), get + close + get, true},
        {small.index(), "GARBAGE\r\n\r\n", true},
        {small.index(), "HEAD / HTTP/1.0\r\n\r\n", true},
        {large.index(), get + close, true},
    };
    // The connection as it ended, its writes listed with their flags.
    const auto serve_listing_writes = [](const std::filesystem::path& index, std::string_view input,
                                         std::size_t write_size) {
        const http::Handler handler = RootPageHandler(index);
        support::Wire wire;
        wire.pieces = support::pieces_of(input, 1 << 20);
        wire.write_size = write_size;
        wire.record_writes = true;
        return support::converse(handler, std::move(wire));
    };
    for (const auto& e : endings) {
        for (std::size_t write_size :
             {std::numeric_limits<std::size_t>::max(), std::size_t{7000}}) {
            const auto wire = serve_listing_writes(e.index, e.input, write_size);
            const std::string what =
                e.input.substr(0, 60) + " written " + std::to_string(write_size) + " at a time";
            // Where the last response begins in what was written, and where the writes that
            // went with the flags begin.
            const std::size_t last_response = wire->out.rfind("HTTP/1.1 ");
            std::size_t at = 0;
            std::size_t held_from = wire->out.size();
            bool held_then_not = false;
            for (const auto& write : wire->writes) {
                const bool held = write.flags == last_write_flags;
                held_then_not = held_then_not || (held_from < at && !held);
                if (held && held_from == wire->out.size()) {
                    held_from = at;
                }
                at += write.bytes;
            }
            ASSERT_EQ(at, wire->out.size()) << what;
            EXPECT_FALSE(held_then_not) << what << ": a write after a held one was not held";
            EXPECT_EQ(wire->half_closed, e.server_closes) << what;
            if (e.server_closes) {
                ASSERT_NE(last_response, std::string::npos) << what;
                EXPECT_LT(held_from, wire->out.size()) << what << ": nothing was held back";
                EXPECT_GE(held_from, last_response) << what << ": an earlier response was held";
            } else {
                EXPECT_EQ(held_from, wire->out.size()) << what << ": a write was held back";
            }
            EXPECT_FALSE(wire->wrote_after_half_close) << what;
        }
    }
    // The large page's response leaves in chunks, and only its last chunk waits.
    const auto wire =
        serve_listing_writes(large.index(), close, std::numeric_limits<std::size_t>::max());
    ASSERT_GT(wire->writes.size(), 1u);
    EXPECT_EQ(wire->writes.front().flags, 0);
    EXPECT_EQ(wire->writes.back().flags, last_write_flags);
}

// The closing responses a loop answers in one turn end together at the turn's end: every
// half-close after all their writes, every close after all the half-closes. Their clients then
// find them at once, rather than one at a time between the loop's other work.
TEST(Connection, ClosingResponsesOfOneTurnEndTogether) {
    const PageDir dir;
    const http::Handler handler = RootPageHandler(dir.index());
    http::Worker worker(handler);
    const auto clock = std::make_shared<std::size_t>(0);
    const std::vector<std::pair<std::string, int>> requests = {
        {"GET / HTTP/1.0\r\n\r\n", 200},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
        {"GET /x HTTP/1.0\r\n\r\n", 404},
        {"HEAD / HTTP/1.0\r\n\r\n", 200},
        {"GARBAGE\r\n\r\n", 400},
    };
    std::vector<std::shared_ptr<support::Wire>> wires;
    for (const auto& [input, status] : requests) {
        wires.push_back(std::make_shared<support::Wire>());
        wires.back()->pieces = {input};
        wires.back()->arrived = true;
        wires.back()->clock = clock;
        http::serve(worker, support::MemoryStream(worker, wires.back()));
    }
    worker.run();
    std::size_t last_write = 0;
    std::size_t first_half_close = SIZE_MAX;
    std::size_t last_half_close = 0;
    std::size_t first_close = SIZE_MAX;
    for (std::size_t i = 0; i < wires.size(); ++i) {
        const support::Wire& wire = *wires[i];
        EXPECT_EQ(statuses(wire.out), std::vector<int>{requests[i].second}) << requests[i].first;
        ASSERT_TRUE(wire.half_closed && wire.closed) << requests[i].first;
        last_write = std::max(last_write, wire.last_write_at);
        first_half_close = std::min(first_half_close, wire.half_closed_at);
        last_half_close = std::max(last_half_close, wire.half_closed_at);
        first_close = std::min(first_close, wire.closed_at);
    }
    EXPECT_LT(last_write, first_half_close);
    EXPECT_LT(last_half_close, first_close);
}

// A page larger than one write and than one chunk of the file leaves whole and in order,
// however the writes are cut, also as ranges and after a pipelined request.
TEST(Connection, LargePagesLeaveWholeHoweverTheWritesAreCut) {
    std::string big(700 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    const support::PageDir dir("connection-large", big);
    const std::string input = get +
                              "GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=1-2,300000-\r\n\r\n" +
                              "GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=65530-400000\r\n\r\n";
    const std::string whole = normalised(converse(dir.index(), input, 1 << 20));
    for (std::size_t write_size : {std::size_t{1000}, std::size_t{65536}, std::size_t{262145}}) {
        EXPECT_EQ(normalised(converse(dir.index(), input, 1 << 20, write_size)), whole)
            << "written " << write_size << " at a time";
    }
    ASSERT_EQ(statuses(whole), (std::vector<int>{200, 206, 206}));
    const std::size_t first_body = whole.find("\r\n\r\n") + 4;
    EXPECT_EQ(whole.substr(first_body, big.size()), big);
    const std::string last_head = "Content-Range: bytes 65530-400000/" + std::to_string(big.size());
    const std::size_t last_body = whole.find("\r\n\r\n", whole.rfind(last_head)) + 4;
    EXPECT_EQ(whole.substr(last_body), big.substr(65530, 400000 - 65530 + 1));
}

} // namespace
