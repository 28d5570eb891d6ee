#include "http/listener.hpp"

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

} // namespace
