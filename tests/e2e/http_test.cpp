// The HTTP layer over real sockets: connections, framing, the router's own answers.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <thread>
#include <unistd.h>

namespace {

using e2e::Client;
using e2e::Fixture;

const std::string page = "<!DOCTYPE html><title>t</title>page\n";

// gtest builds a new fixture object for each test, so every test has its own folder, port and
// server process. The page is in place before the server starts.
class Http : public ::testing::Test {
protected:
    void SetUp() override {
        e2e::write_file(f.index(), page);
        ASSERT_TRUE(f.start());
    }
    Fixture f;
};

TEST_F(Http, StartLineAndServingFromAnotherWorkingDirectory) {
    // The fixture starts the server from its own folder; start a second one elsewhere.
    e2e::TempDir elsewhere;
    auto port = e2e::free_port();
    // The second server's working directory is empty, so the page can only come from the folder of
    // the executable. It also takes the port as --port=N, where the fixture passes -port and N as
    // two arguments.
    e2e::ServerProcess other(f.binary, {"--port=" + std::to_string(port)}, elsewhere.path());
    ASSERT_TRUE(other.wait_listening(port));
    auto res = e2e::request(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, page);
    // The whole of standard output is compared while the server runs, so the line must already be
    // flushed to the file and nothing else printed.
    EXPECT_EQ(other.out(),
              "Сервер запущен на порту " + std::to_string(port) + ". Ожидание подключений...\n");
}

TEST_F(Http, ServesOverIPv4AndIPv6Loopback) {
    for (std::string host : {"127.0.0.1", "::1"}) {
        Client c(f.port, host);
        ASSERT_TRUE(c.connected()) << host;
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        auto res = c.read_response();
        ASSERT_TRUE(res) << host;
        EXPECT_EQ(res->status, 200) << host;
        EXPECT_EQ(res->body, page) << host;
    }
}

TEST_F(Http, EveryResponseHasDateAndContentLength) {
    const std::regex imf(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)");
    // The three targets bring a page, a 404 and a redirect, so the headers are checked on
    // different kinds of answer.
    for (std::string target : {"/", "/nothing", "//"}) {
        auto res = e2e::request(f.port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(res) << target;
        ASSERT_TRUE(res->header("Date")) << target;
        EXPECT_TRUE(std::regex_match(*res->header("Date"), imf)) << *res->header("Date");
        EXPECT_EQ(res->header("Content-Length"), std::to_string(res->body.size())) << target;
        EXPECT_FALSE(res->header("Transfer-Encoding")) << target;
    }
}

TEST_F(Http, KeepAliveAndPipelinedRequestsAnsweredInOrder) {
    Client c(f.port);
    // All six requests go out in one send. The two POST bodies must be consumed exactly, or their
    // leftovers would be read as the start of the next request.
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"
           "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
           "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
           "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
           "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
           "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::vector<int> statuses;
    std::vector<std::size_t> sizes;
    // The flags follow the requests: the third is a HEAD, whose Content-Length announces a body
    // that never comes. Read as a normal response it would swallow the bytes of the next answer.
    for (bool head : {false, false, true, false, false, false}) {
        auto res = c.read_response(head);
        ASSERT_TRUE(res);
        statuses.push_back(res->status);
        sizes.push_back(res->body.size());
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 404, 200, 200, 200, 200}));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{page.size(), 19, 0, page.size(), page.size(),
                                               page.size()}));
    std::string rest;
    // Only the last request asks for a close, so an empty rest also shows that the six requests
    // brought six answers and nothing more.
    EXPECT_TRUE(c.read_until_close(rest));
    EXPECT_EQ(rest, "");
}

TEST_F(Http, Http10ClosesUnlessAskedToKeepAlive) {
    {
        Client c(f.port);
        c.send("GET / HTTP/1.0\r\n\r\n");
        auto res = c.read_response();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(res->header("Connection"), "close");
        std::string rest;
        EXPECT_TRUE(c.read_until_close(rest));
    }
    Client c(f.port);
    c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto first = c.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header("Connection"), "keep-alive");
    // This request lacks keep-alive but still gets its answer, which proves that the first one
    // left the connection open.
    c.send("GET / HTTP/1.0\r\n\r\n");
    auto second = c.read_response();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, page);
}

TEST_F(Http, ConnectionCloseFromTheClient) {
    Client c(f.port);
    c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->header("Connection"), "close");
    std::string rest;
    EXPECT_TRUE(c.read_until_close(rest));
}

TEST_F(Http, RouterAnswersUncleanPathsAndAsterisk) {
    struct Case {
        std::string request;
        int status;
        std::optional<std::string> location;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"GET /./ HTTP/1.1\r\nHost: x\r\n\r\n", 301, "/", false},
        {"GET // HTTP/1.1\r\nHost: x\r\n\r\n", 301, "/", false},
        {"GET /a/../?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", 301, "/?q=1", false},
        {"POST /x//y HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 301, "/x/y", false},
        {"GET /%2e%2e/ HTTP/1.1\r\nHost: x\r\n\r\n", 301, "/", false},
        {"GET http://x//?a HTTP/1.1\r\nHost: x\r\n\r\n", 301, "/?a", false},
        {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200, std::nullopt, false},
        {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400, std::nullopt, true},
        {"GET * HTTP/1.0\r\n\r\n", 400, std::nullopt, true},
    };
    for (const auto& c : cases) {
        Client client(f.port);
        client.send(c.request);
        auto res = client.read_response();
        ASSERT_TRUE(res) << c.request;
        EXPECT_EQ(res->status, c.status) << c.request;
        EXPECT_EQ(res->header("Location"), c.location) << c.request;
        std::string rest;
        // For a connection that should stay open the call has to run into its limit and return
        // false, hence the short limit: the seven such cases take about a second each.
        EXPECT_EQ(client.read_until_close(rest, std::chrono::seconds(c.closes ? 10 : 1)), c.closes)
            << c.request;
        if (c.status == 200) {
            EXPECT_EQ(res->header("Content-Length"), "0");
        }
    }
    auto res = e2e::request(f.port, "GET * HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->header("Connection"), "close");
}

TEST_F(Http, MalformedRequestsGetAnErrorAndTheConnectionCloses) {
    struct Case {
        std::string request;
        int status;
    };
    // The strings with an embedded NUL are given their lengths, 28 and 35, since a literal would
    // otherwise end at the NUL; a changed text needs a new count. The two padded cases put 1048576
    // + 8192 bytes into a chunk extension and a trailer, and expect 400 where an oversized head
    // gives 431. The run of f digits is longer than the sixteen that fit into 64 bits, so the size
    // must not wrap round.
    const std::vector<Case> cases = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n\r\n", 400},                       // no Host
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400}, // two Hosts
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},           // space before colon
        {"GET / HTTP/1.1\r\nHost: a\rX: y\r\n\r\n", 400},      // bare CR
        {"GET / HTTP/1.1\r\nHost: a\r\nX: \x01\r\n\r\n", 400}, // control byte
        {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},         // bad escape
        {"GET index.html HTTP/1.1\r\nHost: a\r\n\r\n", 400},   // not a path
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         400},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
         400},
        // Unless chunked is the final coding the body's length is unknown (RFC 9112 section
        // 6.3); chunked after a coding the server does not know is 501.
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, deflate\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: deflate\r\n\r\n",
         400},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \"chunked\"\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         501},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400}, // obs-fold
        {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: x\r\n chunked\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: example.com/x\r\n\r\n", 400},
        {"GET http://:80/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"GET /#top HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
         "1;a=\"x\nGET / HTTP/1.1\r\nHost: a\r\n\r\n\"\r\nx\r\n0\r\n\r\n",
         400},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1;a=" +
             std::string((1 << 20) + 8192, 'x'),
         400},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " +
             std::string((1 << 20) + 8192, 'x'),
         400},
        {std::string("GET /\0 HTTP/1.1\r\nHost: a\r\n\r\n", 28), 400},
        {std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 35), 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nX\xff: a\r\n\r\n", 400},
        {"GET / HTTP/1.1\nHost: a\n\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\n\n", 400},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
         "a \r\n0123456789\r\n0\r\n\r\n",
         400},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n",
         400},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", 400},
    };
    for (const auto& c : cases) {
        Client client(f.port);
        client.send(c.request);
        // In the megabyte cases the server can answer before everything has been sent; the answer
        // must still arrive rather than be lost when the connection closes.
        auto res = client.read_response();
        ASSERT_TRUE(res) << c.request;
        EXPECT_EQ(res->status, c.status) << c.request;
        EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8") << c.request;
        EXPECT_EQ(res->header("Connection"), "close") << c.request;
        std::string rest;
        EXPECT_TRUE(client.read_until_close(rest)) << c.request;
    }
    // The server goes on serving.
    auto res = e2e::request(f.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(Http, UnusualButValidRequestsAreServed) {
    std::string many_ranges = "bytes=0-0";
    // Gives 10001 ranges in 9 + 10000 * 4 = 40009 bytes. The case below expects 200 and the whole
    // page, not a 206 with parts.
    for (int i = 0; i < 10000; ++i) {
        many_ranges += ",0-0";
    }
    struct Case {
        std::string request;
        int status;
    };
    // Bytes above 0x7f are accepted raw in the path, the query and a field value, whereas the test
    // above has a field name with such a byte refused. The path of 524288 letters stays under the
    // 1 MiB limit for a head, so it gets a plain 404 rather than a 431.
    const std::vector<Case> cases = {
        {"\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 200}, // empty lines before the request
        {"GET / HTTP/1.2\r\nHost: x\r\n\r\n", 200},         // a later HTTP/1.x is served as 1.1
        {"GET / HTTP/1.1\r\nHost:\r\n\r\n", 200},
        {"GET / HTTP/1.1\r\nHost: [::1]:8888\r\n\r\n", 200},
        {"GET http://[::1]:8888/ HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"GET /?\xff\xfe HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"GET / HTTP/1.1\r\nHost: x\r\nX: \xff\xfe\r\n\r\n", 200},
        {"GET /\xff HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"GET /" + std::string(1 << 19, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"GET / HTTP/1.1\r\nHost: x\r\nRange: " + many_ranges + "\r\n\r\n", 200},
        {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 404},
    };
    for (const auto& c : cases) {
        auto res = e2e::request(f.port, c.request);
        ASSERT_TRUE(res) << c.request.substr(0, 60);
        EXPECT_EQ(res->status, c.status) << c.request.substr(0, 60);
        if (c.status == 200) {
            EXPECT_EQ(res->body, page);
        }
    }
}

TEST_F(Http, TheAnswerDoesNotDependOnHowTheBytesArrive) {
    // The pauses let the server read each piece on its own.
    const std::string line_ends_only = "GET / HTTP/1.0\n\n";
    struct Case {
        std::vector<std::string> pieces;
        int status;
    };
    // The cuts fall where a decision could come too early: after a complete HTTP/1.5 that still
    // lacks its line end, or between two bare line feeds. The third case splits its 16 bytes into
    // 7, 7 and 2, so the line feeds arrive apart from the version.
    const std::vector<Case> cases = {
        {{"GET / HTTP/1.5", "\r\nHost: x\r\n\r\n"}, 200},
        {{"GET / HTTP/1.0\n", "\n"}, 400},
        {{line_ends_only.substr(0, 7), line_ends_only.substr(7, 7), line_ends_only.substr(14)},
         400},
        {{"GET / HTTP/1.1\r\nHost: x\r\n", "\n"}, 400},
    };
    for (const auto& c : cases) {
        Client client(f.port);
        for (const auto& piece : c.pieces) {
            client.send(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        auto res = client.read_response();
        ASSERT_TRUE(res) << c.pieces.front();
        EXPECT_EQ(res->status, c.status) << c.pieces.front();
    }
    // The server's own reads can cut a request line too: here the second request's.
    const std::string first =
        "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(590, 'a') + "\r\n\r\n";
    Client client(f.port);
    // The first request is 32 + 590 + 4 = 626 bytes long, so the 14 characters of "GET / HTTP/1.5"
    // end at byte 640, with the CRLF still to come. Changing the first head means adjusting the
    // padding to keep that position.
    client.send(first + "GET / HTTP/1.5\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 2; ++i) {
        auto res = client.read_response();
        ASSERT_TRUE(res) << i;
        EXPECT_EQ(res->status, 200) << i;
        EXPECT_EQ(res->body, page) << i;
    }
}

TEST_F(Http, AnEmptyLineSplitAcrossReadsIsStillSkipped) {
    Client c(f.port);
    // A lone CR may be half of an empty line, so the server has to wait for the next byte before
    // it judges the request.
    c.send("\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.send("\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, page);
}

TEST_F(Http, OversizedHeadIs431) {
    const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: ";
    // A head of exactly 1 MiB is accepted; one well past the limit is refused.
    std::string fits = start + std::string((1 << 20) - start.size() - 4, 'a') + "\r\n\r\n";
    // The 33 bytes of start, 1048539 of filling and the final 4 make 1048576, which pins the
    // accepted size exactly.
    ASSERT_EQ(fits.size(), 1u << 20);
    {
        Client c(f.port);
        c.send(fits);
        auto res = c.read_response();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
    std::string many_lines = "GET / HTTP/1.1\r\nHost: x\r\n";
    // At 6 bytes a line this adds about 150,000 fields, so it tests their number while the total
    // stays below 1 MiB.
    while (many_lines.size() < 900000) {
        many_lines += "a: b\r\n";
    }
    // Long or numerous fields inside the limit are fine; a field the server must keep and
    // cannot is refused like an oversized head.
    const std::vector<std::pair<std::string, int>> cases = {
        {start + std::string(200000, 'a') + "\r\n\r\n", 200},
        {many_lines + "\r\n", 200},
        {"GET / HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + std::string(100000, 'a') + "\r\n\r\n",
         431},
    };
    // The refused If-None-Match is half as long as the X-Fill that passes, so it is the kind of
    // field and not the size of the head that decides.
    for (const auto& [request, status] : cases) {
        Client c(f.port);
        c.send(request);
        auto res = c.read_response();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, status) << request.substr(0, 60);
    }
    Client c(f.port);
    c.send(start + std::string((1 << 20) + 8192, 'a') + "\r\n\r\n");
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
    std::string rest;
    EXPECT_TRUE(c.read_until_close(rest));
}

TEST_F(Http, ExpectContinueGetsTheFinalAnswerAndClose) {
    Client c(f.port);
    // The 100000 body bytes are never sent, so the server has to answer without waiting for them.
    // It must then close, since it could not tell a late body from the next request.
    c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n");
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->header("Connection"), "close");
}

TEST_F(Http, AClientStoppingMidHeadDoesNotHoldUpOthers) {
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(std::make_unique<Client>(f.port));
        stalled.back()->send("GET / HT");
    }
    // Connections are spread over the server's threads; every one of them must stay free.
    for (int i = 0; i < 8; ++i) {
        // A blocked thread would leave its new connection unanswered, and request would give
        // nothing after the 10 seconds that read_response waits.
        auto res = e2e::request(f.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(res) << i;
        EXPECT_EQ(res->status, 200);
    }
    // Completes the line begun by "GET / HT", so the server must have kept the partial head all
    // this time.
    stalled.front()->send("TP/1.1\r\nHost: x\r\n\r\n");
    auto res = stalled.front()->read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, page);
}

TEST_F(Http, ClientVanishingMidResponseDoesNotDisturbOthers) {
    // At 8 MiB the response is unlikely to fit into the socket buffers, so the server is probably
    // still writing when a client goes away.
    std::string big(8 << 20, 'x');
    e2e::write_file(f.index(), big);
    for (int i = 0; i < 20; ++i) {
        Client c(f.port);
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    } // each closes without reading
    auto res = e2e::request(f.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), big.size());
    // Nothing from wait_exit means the server still runs; had a SIGPIPE killed it, this would be
    // 128 + 13 = 141.
    EXPECT_FALSE(f.process->wait_exit(std::chrono::seconds(0)));
}

} // namespace

namespace {

TEST(AcceptBackOff, RunningOutOfDescriptorsIsLoggedAndServingResumes) {
    if (access("/usr/bin/prlimit", X_OK) != 0) {
        GTEST_SKIP() << "needs prlimit";
    }
    // Fixture is used directly here because the launcher must be changed before the server starts,
    // and Http starts it in SetUp.
    Fixture f;
    e2e::write_file(f.index(), page);
    if (!f.binary.launcher.empty()) {
        GTEST_SKIP() << "descriptor limits are not passed through a launcher";
    }
    // The soft and the hard limit are both 16, so an unprivileged server cannot raise its own
    // limit again.
    f.binary.launcher = {"/usr/bin/prlimit", "--nofile=16:16", f.binary.path.string()};
    // spawn appends the binary's path after the launcher's words, so leaving it here would pass it
    // twice.
    f.binary.launcher.erase(f.binary.launcher.end() - 1); // the binary follows the launcher
    ASSERT_TRUE(f.start()) << f.process->err();
    {
        std::vector<std::unique_ptr<Client>> crowd;
        // The kernel can complete these connections in the listen queue without an accept, so
        // clients get connected even when the server has no descriptor left for them.
        for (int i = 0; i < 40; ++i) {
            crowd.push_back(std::make_unique<Client>(f.port));
        }
        // The server can only accept the first few; wait for the back-off to double twice.
        // Three failures in a row: the pause doubles from 5ms.
        const std::regex line(
            R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: .+; retrying in 5ms\n)"
            R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: .+; retrying in 10ms\n)"
            R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: .+; retrying in 20ms\n)");
        bool logged = false;
        // Polls for up to 200 * 20ms = 4 seconds, not counting the reads. The pattern wants the
        // three lines directly after one another, so any other line between them breaks the match.
        for (int i = 0; i < 200 && !logged; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::string err = f.process->err();
            logged = std::regex_search(err, line);
        }
        EXPECT_TRUE(logged) << f.process->err();
    }
    // With the crowd gone, descriptors are free again and a client is served.
    // Until the server has seen every crowd connection close, opening the page may still
    // fail for want of a descriptor (a 500).
    std::optional<e2e::Response> res;
    for (int i = 0; i < 100 && !(res && res->status == 200); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        res = e2e::request(f.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(f.process->wait_exit(std::chrono::seconds(0)));
}

} // namespace
