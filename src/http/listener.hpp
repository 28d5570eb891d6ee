#pragma once

#include "platform/accepting.hpp"
#include "platform/handed_sockets.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace http {

using ::ConnectionSocket;

// The port of a listen address: a decimal number up to 65535, a service name the resolver
// knows, or the empty text for a port the system chooses; else the reason it is none.
std::variant<unsigned short, std::string> resolve_port(boost::asio::io_context& io,
                                                       std::string_view text);

// Opens, configures, binds and listens on every local interface: IPv6 with IPv4-mapped
// addresses where the host has IPv6, IPv4 alone where it does not.
boost::system::error_code open_listener(boost::asio::ip::tcp::acceptor& acceptor,
                                        unsigned short port);

// Opens the listening socket for `port` and serves it from every one of `contexts` as
// adopt_listeners does, or, where the system cannot share a socket out among loops, from the
// first context, which accepts for all; or the reason listening failed.
std::variant<std::vector<boost::asio::ip::tcp::acceptor>, boost::system::error_code>
open_listeners(std::span<boost::asio::io_context* const> contexts, unsigned short port);

// Serves the listening sockets `handed` to the process from every one of `contexts`: each loop
// waits on a descriptor of its own for each socket, and a new connection wakes one loop of
// those waiting; or the reason the sockets cannot be shared out so.
std::variant<std::vector<boost::asio::ip::tcp::acceptor>, boost::system::error_code>
adopt_listeners(std::span<boost::asio::io_context* const> contexts,
                std::span<const HandedListener> handed);

// Readies a connection that accept_connection or accept_connection_waiting took: responses
// are never held back by Nagle's algorithm.
void configure_connection(ConnectionSocket& socket);

} // namespace http
