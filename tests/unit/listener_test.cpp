#include "http/listener.hpp"
#include "socket_options.hpp"

#include <gtest/gtest.h>

namespace {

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

TEST(Listener, AcceptedConnectionsSendAtOnceAndDoNotBlock) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    ASSERT_FALSE(http::open_listener(acceptor, 0));
    boost::asio::ip::tcp::socket client(io);
    client.connect({boost::asio::ip::address_v4::loopback(), acceptor.local_endpoint().port()});
    http::ConnectionSocket accepted = acceptor.accept(io);
    http::configure_connection(accepted);
    boost::asio::ip::tcp::no_delay no_delay;
    accepted.get_option(no_delay);
    EXPECT_TRUE(no_delay.value()); // responses are never held back by Nagle's algorithm
    EXPECT_TRUE(accepted.non_blocking());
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
    const int on_first = backlog(first);
    const int on_second = backlog(second);
    EXPECT_EQ(on_first + on_second, 64);
    EXPECT_GT(on_first, 0);
    EXPECT_GT(on_second, 0);
}

} // namespace
