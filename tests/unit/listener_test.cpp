#include "http/listener.hpp"
#include "platform/accepting.hpp"
#include "platform/listening.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

namespace {

// Accepts into `socket` a connection waiting on the non-blocking `acceptor`, trying for up to
// `limit`; would_block if none was handed over by then.
boost::system::error_code accept_within(boost::asio::ip::tcp::acceptor& acceptor,
                                        http::ConnectionSocket& socket,
                                        std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    boost::system::error_code ec;
    for (;;) {
        accept_connection(acceptor, socket, ec);
        if (ec != boost::asio::error::would_block || std::chrono::steady_clock::now() >= until) {
            return ec;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST(Listener, ResolvesPortTexts) {
    boost::asio::io_context io;
    const std::vector<std::pair<std::string, std::variant<unsigned short, std::string>>> cases = {
        {"", static_cast<unsigned short>(0)},
        {"8888", static_cast<unsigned short>(8888)},
        {"0", static_cast<unsigned short>(0)},
        {"65535", static_cast<unsigned short>(65535)},
        {"065535", static_cast<unsigned short>(65535)},
        {"65536", std::string("invalid port")},
        {"99999999999999999999", std::string("invalid port")},
        {"0000000000000000000000000065535", static_cast<unsigned short>(65535)},
        {"4294967296", std::string("invalid port")},           // 2^32, 0 once wrapped
        {"18446744073709617151", std::string("invalid port")}, // 2^64 + 65535
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(http::resolve_port(io, text), expected) << text;
    }
    EXPECT_TRUE(std::holds_alternative<std::string>(http::resolve_port(io, "no-such-service-x")));
}

TEST(Listener, ListensOnEveryInterface) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    ASSERT_FALSE(http::open_listener(acceptor, 0));
    const auto local = acceptor.local_endpoint();
    EXPECT_NE(local.port(), 0);
    EXPECT_TRUE(local.address().is_unspecified());
}

// Both ways a connection is taken: directly while connections wait, and by the event loop.
TEST(Listener, AcceptedConnectionsSendAtOnceDoNotBlockAndCloseCleanly) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    ASSERT_FALSE(http::open_listener(acceptor, 0));
    acceptor.non_blocking(true);
    const boost::asio::ip::tcp::endpoint to{boost::asio::ip::address_v4::loopback(),
                                            acceptor.local_endpoint().port()};
    for (const bool by_the_loop : {false, true}) {
        SCOPED_TRACE(by_the_loop ? "accepted by the event loop" : "accepted directly");
        boost::system::error_code ec;
        http::ConnectionSocket accepted(io);
        accept_connection(acceptor, accepted, ec);
        EXPECT_EQ(ec, boost::asio::error::would_block) << "nobody has connected yet";
        boost::asio::ip::tcp::socket client(io);
        client.connect(to);
        // A connection may be handed over only once its first bytes are in.
        client.send(boost::asio::buffer("h", 1));
        if (by_the_loop) {
            boost::asio::co_spawn(io, accept_connection_waiting(acceptor, accepted),
                                  [&](std::exception_ptr, boost::system::error_code e) { ec = e; });
            io.restart();
            io.run();
        } else {
            accepted.close();
            ec = accept_within(acceptor, accepted, std::chrono::seconds(5));
        }
        ASSERT_FALSE(ec) << ec.message();
        http::configure_connection(accepted);
        boost::asio::ip::tcp::no_delay no_delay;
        accepted.get_option(no_delay);
        EXPECT_TRUE(no_delay.value()); // responses are never held back by Nagle's algorithm
        EXPECT_TRUE(accepted.non_blocking());
        std::array<char, 8> bytes{};
        std::string got(bytes.data(), accepted.read_some(boost::asio::buffer(bytes), ec));
        EXPECT_EQ(got, "h");
        accepted.read_some(boost::asio::buffer(bytes), ec);
        EXPECT_EQ(ec, boost::asio::error::would_block) << "a read waited for the client";

        client.send(boost::asio::buffer("i", 1));
        client.shutdown(boost::asio::socket_base::shutdown_send);
        for (int spins = 0; spins < 1000 && ec != boost::asio::error::eof; ++spins) {
            const std::size_t n = accepted.read_some(boost::asio::buffer(bytes), ec);
            got.append(bytes.data(), n);
        }
        EXPECT_EQ(got, "hi");
        accepted.close();
        EXPECT_EQ(client.read_some(boost::asio::buffer(bytes), ec), 0u);
        EXPECT_EQ(ec, boost::asio::error::eof) << "the client sees the server's close";
    }
}

TEST(Listener, APortSharedAmongThreadsIsStillRefusedToASecondServer) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor first(io);
    ASSERT_FALSE(http::open_listener(first, 0));
    const unsigned short port = first.local_endpoint().port();
    boost::asio::ip::tcp::acceptor second(io);
    ASSERT_FALSE(share_listener(first, second));
    EXPECT_EQ(second.local_endpoint().port(), port);

    boost::asio::ip::tcp::acceptor other(io);
    EXPECT_TRUE(http::open_listener(other, port)) << "a second server bound port " << port;

    // Connections are spread over both listening sockets.
    std::vector<boost::asio::ip::tcp::socket> clients;
    for (int i = 0; i < 64; ++i) {
        clients.emplace_back(io).connect({boost::asio::ip::address_v4::loopback(), port});
        clients.back().send(boost::asio::buffer("x", 1));
    }
    const auto backlog = [](boost::asio::ip::tcp::acceptor& acceptor) {
        acceptor.non_blocking(true);
        int taken = 0;
        boost::system::error_code ec;
        while (!ec) {
            auto accepted = acceptor.accept(ec);
            taken += ec ? 0 : 1;
        }
        return taken;
    };
    int on_first = 0;
    int on_second = 0;
    for (int tries = 0; tries < 500 && on_first + on_second < 64; ++tries) {
        on_first += backlog(first);
        on_second += backlog(second);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(on_first + on_second, 64);
    EXPECT_GT(on_first, 0);
    EXPECT_GT(on_second, 0);
}

#ifdef __linux__
// The listening socket hands a connection over once its first bytes have arrived, so that the
// loop is woken once for it and its first read finds the request; a client that says nothing
// is still handed over, only later.
TEST(Listener, HandsAConnectionOverOnceItsFirstBytesArrive) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    ASSERT_FALSE(http::open_listener(acceptor, 0));
    acceptor.non_blocking(true);
    const boost::asio::ip::tcp::endpoint to{boost::asio::ip::address_v4::loopback(),
                                            acceptor.local_endpoint().port()};
    boost::asio::ip::tcp::socket talker(io);
    talker.connect(to);
    http::ConnectionSocket accepted(io);
    EXPECT_EQ(accept_within(acceptor, accepted, std::chrono::milliseconds(200)),
              boost::asio::error::would_block)
        << "a connection that has sent nothing yet was handed over";

    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    talker.send(boost::asio::buffer(request));
    ASSERT_FALSE(accept_within(acceptor, accepted, std::chrono::seconds(5)));
    std::array<char, 64> bytes{};
    boost::system::error_code ec;
    const std::size_t n = accepted.read_some(boost::asio::buffer(bytes), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(bytes.data(), n), request) << "the first read found the request";

    boost::asio::ip::tcp::socket silent(io);
    silent.connect(to);
    http::ConnectionSocket quiet(io);
    ASSERT_FALSE(accept_within(acceptor, quiet, std::chrono::seconds(20)))
        << "a client that says nothing was never handed over";
    quiet.read_some(boost::asio::buffer(bytes), ec);
    EXPECT_EQ(ec, boost::asio::error::would_block);
}
#endif

} // namespace
