#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <variant>

// Listening sockets handed over by a service manager: its variables and its descriptors, where
// operating systems differ.

// A listening socket the process was handed, and the address it listens on.
struct HandedListener {
    boost::asio::ip::tcp::acceptor::native_handle_type descriptor;
    boost::asio::ip::tcp::endpoint local;
    std::string name;
};

struct ListenEnvironment {
    std::optional<std::string> pid;
    std::optional<std::string> fds;
    std::optional<std::string> names;
    long own_pid = 0;
};

// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES, removed from the environment as they are read,
// and this process's id. On Windows nothing: sockets are not handed over this way there.
ListenEnvironment take_listen_environment();

// The address a handed `descriptor` listens on, once it is known to be a listening TCP socket
// and has been kept from programs this one might start; else what it is instead.
std::variant<boost::asio::ip::tcp::endpoint, std::string> adopt_listening_socket(int descriptor);
