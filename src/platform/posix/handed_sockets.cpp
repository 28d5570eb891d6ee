/*
 * Takes over listening sockets that were passed to this process as open descriptors. One function
 * collects the environment variables that announce them, along with this process's own id to
 * compare against; the other checks a single descriptor and returns its local address, or a text
 * saying why it was refused. A refused descriptor is left open.
 */
#include "platform/handed_sockets.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Unsetting keeps child processes from inheriting the variable, and a second call finds nothing.
// Changing the environment is not thread-safe, so this belongs before other threads use it.
std::optional<std::string> take_variable(const char* name) {
    std::optional<std::string> value;
    if (const char* text = std::getenv(name)) {
        // Copied before unsetenv, which may invalidate the pointer.
        value = text;
    }
    ::unsetenv(name);
    return value;
}

std::string system_error_text() {
    return std::strerror(errno);
}

std::optional<int> socket_option(int descriptor, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(descriptor, SOL_SOCKET, name, &value, &length) != 0) {
        return std::nullopt;
    }
    return value;
}

} // namespace

ListenEnvironment take_listen_environment() {
    ListenEnvironment environment;
    environment.pid = take_variable("LISTEN_PID");
    environment.fds = take_variable("LISTEN_FDS");
    environment.names = take_variable("LISTEN_FDNAMES");
    environment.own_pid = static_cast<long>(::getpid());
    return environment;
}

std::variant<boost::asio::ip::tcp::endpoint, std::string> adopt_listening_socket(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return system_error_text();
    }
    if (!S_ISSOCK(status.st_mode)) {
        return std::string("not a socket");
    }
    // A failed query yields nullopt, which equals no number, so it is refused too.
    if (socket_option(descriptor, SO_TYPE) != SOCK_STREAM) {
        return std::string("not a stream socket");
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return system_error_text();
    }
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) {
        return std::string("not a TCP socket");
    }
#ifdef SO_PROTOCOL
    if (socket_option(descriptor, SO_PROTOCOL) != IPPROTO_TCP) {
        return std::string("not a TCP socket");
    }
#endif
#ifdef SO_ACCEPTCONN
    if (socket_option(descriptor, SO_ACCEPTCONN) != 1) {
        return std::string("not a listening socket");
    }
#endif
    // Descriptors inherited through exec have close-on-exec clear; setting it keeps programs
    // started from here from holding the port open.
    if (const int flags = ::fcntl(descriptor, F_GETFD);
        flags < 0 || ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) != 0) {
        return system_error_text();
    }
    boost::asio::ip::tcp::endpoint local;
    // Copies only what the kernel filled in: on Linux 16 bytes for IPv4, 28 for IPv6.
    std::memcpy(local.data(), &address, length);
    local.resize(length);
    return local;
}
