#include "socket_options.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

boost::system::error_code configure_listener(boost::asio::ip::tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) {
        acceptor.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    }
    return ec;
}

bool accepted_sockets_inherit_no_delay() {
    // Linux copies the listening socket's TCP options into each connection it accepts.
    return true;
}

boost::system::error_code share_listener(boost::asio::ip::tcp::acceptor& listener,
                                         boost::asio::ip::tcp::acceptor& shared) {
    boost::system::error_code ec;
    const auto protocol = listener.local_endpoint(ec).protocol();
    if (ec) {
        return ec;
    }
    const int copy = fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return {errno, boost::system::system_category()};
    }
    shared.assign(protocol, copy, ec);
    if (ec) {
        ::close(copy);
    }
    return ec;
}

void prepare_process() {
    // Writing to a connection the peer has closed raises SIGPIPE; the error code is enough.
    std::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

AcceptFailure classify_accept_error(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) {
        return ec == boost::asio::error::connection_aborted ? AcceptFailure::retry_now
                                                            : AcceptFailure::fatal;
    }
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::back_off;
    // Errors of the pending connection itself, which Linux reports through accept().
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case EPERM:
    case EINTR:
    case EAGAIN:
        return AcceptFailure::retry_now;
    default:
        return AcceptFailure::fatal;
    }
}
