// The request loop over an in-memory stream: raw request bytes in, raw response bytes out,
// with the program's own root page handler behind it.

#include "http/session.hpp"
#include "server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace asio = boost::asio;

constexpr std::string_view page = "<!DOCTYPE html><title>t</title><p>0123456789</p>\n";

// A page beside which the handler looks, dated in the past.
class PageDir {
public:
    PageDir() {
        dir_ =
            std::filesystem::temp_directory_path() / ("session-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::ofstream(index(), std::ios::binary).write(page.data(), page.size());
        std::filesystem::last_write_time(
            index(), std::chrono::file_clock::from_sys(
                         std::chrono::sys_seconds(std::chrono::seconds(784111777))));
    }
    ~PageDir() { std::filesystem::remove_all(dir_); }
    std::filesystem::path index() const { return dir_ / "index.html"; }

private:
    std::filesystem::path dir_;
};

// Everything the server writes back to a client that sends `input` and then closes, the
// server reading at most `read_size` and writing at most `write_size` bytes at a time.
std::string converse(const std::filesystem::path& index, std::string_view input,
                     std::size_t read_size, std::size_t write_size = 1 << 20) {
    asio::io_context io;
    boost::beast::test::stream server(io);
    boost::beast::test::stream client(io);
    server.connect(client);
    server.read_size(read_size);
    server.write_size(write_size);
    server.append(input);
    server.close_remote();
    const http::Handler handler = RootPageHandler(index);
    asio::co_spawn(io, http::serve_connection(server, handler), [](std::exception_ptr e) {
        if (e) {
            std::rethrow_exception(e);
        }
    });
    io.run();
    return client.str();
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

TEST(Session, AnswersInOrderAndStopsAfterARefusal) {
    const PageDir dir;
    for (const auto& c : cases) {
        const std::string out = converse(dir.index(), c.input, 1 << 20);
        EXPECT_EQ(statuses(out), c.statuses) << c.input.substr(0, 120);
    }
}

TEST(Session, TheAnswerDoesNotDependOnHowTheBytesArrive) {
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

TEST(Session, ResponsesAreFramedExactly) {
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

} // namespace
