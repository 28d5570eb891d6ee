// Closing a connection never destroys a response already sent: bytes the client is still
// sending when the server closes must not turn the close into a reset that discards the end
// of the response (RFC 9112 section 9.6).

#include "harness.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using e2e::Client;
using e2e::Fixture;

// The body of the one response in `out`, or what follows a head that never ended.
std::string body_of(const std::string& out) {
    const std::size_t end = out.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : out.substr(end + 4);
}

class Closing : public ::testing::Test {
protected:
    void SetUp() override {
        big.resize(1 << 20);
        for (std::size_t i = 0; i < big.size(); ++i) {
            big[i] = static_cast<char>('a' + i % 23);
        }
        e2e::write_file(f.index(), big);
        ASSERT_TRUE(f.start());
    }
    Fixture f;
    std::string big;
};

// The answer to an HTTP/1.0 upload leaves while the upload is still coming, as a client that
// reads while it sends finds it; the server reads the rest past before it lets go.
TEST_F(Closing, AnAnswerSentBeforeTheBodyEndsArrivesWhole) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        Client c(f.port);
        ASSERT_TRUE(c.connected());
        std::thread sender([&c] {
            c.send("POST / HTTP/1.0\r\nContent-Length: 3000000\r\n\r\n");
            c.send(std::string(3000000, 'u'));
        });
        std::string out;
        EXPECT_TRUE(c.read_until_close(out, std::chrono::seconds(30)));
        sender.join();
        EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out.substr(0, 100);
        EXPECT_EQ(body_of(out).size(), big.size());
        EXPECT_TRUE(body_of(out) == big);
    }
}

// A client that sends another request after asking to close still gets the whole answer to
// the one it asked for; the other is never answered.
TEST_F(Closing, ARequestAfterConnectionCloseDoesNotCutTheAnswer) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        Client c(f.port);
        ASSERT_TRUE(c.connected());
        c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string out;
        EXPECT_TRUE(c.read_until_close(out, std::chrono::seconds(30)));
        EXPECT_EQ(body_of(out).size(), big.size());
        EXPECT_TRUE(body_of(out) == big);
    }
}

} // namespace
