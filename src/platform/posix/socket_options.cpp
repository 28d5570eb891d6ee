#include "socket_options.hpp"

#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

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

bool close_could_reset(const boost::asio::ip::tcp::socket::native_handle_type& socket) {
#ifdef __linux__
    int unread = 0;
    int unacknowledged = 0;
    return ::ioctl(socket, FIONREAD, &unread) != 0 || unread > 0 ||
           ::ioctl(socket, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged > 0;
#else
    (void)socket;
    return true;
#endif
}

boost::system::error_code share_listener(boost::asio::ip::tcp::acceptor& listener,
                                         boost::asio::ip::tcp::acceptor& shared) {
    using reuse_port = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
    boost::system::error_code ec;
    const auto endpoint = listener.local_endpoint(ec);
    if (ec) {
        return ec;
    }
    // The first socket was bound on its own, so a port that is taken, by another copy of this
    // server too, was refused. Only now does it admit sockets of this process beside it on the
    // same port; the system then spreads new connections over them, each to one thread, with
    // no thread waking another.
    if (listener.set_option(reuse_port(true), ec); ec) {
        return ec;
    }
    if (shared.open(endpoint.protocol(), ec); ec) {
        return ec;
    }
    if (endpoint.protocol() == boost::asio::ip::tcp::v6()) {
        shared.set_option(boost::asio::ip::v6_only(false), ec);
    }
    if (!ec) {
        ec = configure_listener(shared);
    }
    if (!ec) {
        shared.set_option(reuse_port(true), ec);
    }
    if (!ec) {
        shared.bind(endpoint, ec);
    }
    if (!ec) {
        shared.listen(boost::asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        shared.close();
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
