#include "socket_options.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/version.hpp>

#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// Asio keeps a record of each socket's mode. A socket handed to it from outside it takes to be
// blocking and possibly shared with another descriptor, so it would switch the mode with a
// system call and, on closing, remove the socket from its poller with another one. A
// connection this process accepted itself has no other descriptor, and closing it removes it
// from the poller.
//
// The record is private to Asio, so writing it holds only for the Boost versions whose Asio
// has been read for it; the assertion says what to read for another one. In short: assign()
// sets possible_dup; with it clear, close() tells the reactor the descriptor is closing, and
// the reactor leaves its removal to the kernel; with either bit of non_blocking set, starting
// an operation makes no ioctl(FIONBIO); user_set_non_blocking is the mode non_blocking()
// reports, and makes reads and writes return would_block. The unit tests in
// accepted_connection_test.cpp watch for the system calls this saves.
static_assert(BOOST_VERSION == 108100 || BOOST_VERSION == 108300,
              "accept_connection writes Asio's socket state_ directly and has been checked "
              "against Boost 1.81 and 1.83 only. For this Boost, check in boost/asio/detail/ "
              "that socket_ops.hpp still has the state_ bits user_set_non_blocking and "
              "internal_non_blocking (non_blocking is both) and possible_dup; that "
              "reactive_socket_service_base's do_assign() sets possible_dup, and its start_op() "
              "makes no ioctl(FIONBIO) for a socket with either bit of non_blocking; that its "
              "close() and destroy() pass (state_ & possible_dup) == 0 as closing to the "
              "reactor's deregister_descriptor(), which then makes no epoll_ctl(EPOLL_CTL_DEL) "
              "(epoll_reactor) or kevent EV_DELETE (kqueue_reactor); and that socket_ops::close() "
              "changes the mode only to retry a close that failed with EWOULDBLOCK. Then add the "
              "version here.");

struct AsioRecord : ConnectionSocket {
    static boost::asio::detail::socket_ops::state_type& state(ConnectionSocket& socket) {
        return (socket.*&AsioRecord::impl_).get_implementation().state_;
    }
};

} // namespace

void accept_connection(boost::asio::ip::tcp::acceptor& listener, ConnectionSocket& socket,
                       boost::system::error_code& ec) {
#ifdef __linux__
    namespace ops = boost::asio::detail::socket_ops;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int accepted = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&peer),
                                   &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) {
        ec.assign(errno, boost::system::system_category());
        return;
    }
    const auto protocol =
        peer.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4();
    if (socket.assign(protocol, accepted, ec); ec) {
        ::close(accepted);
        return;
    }
    auto& state = AsioRecord::state(socket);
    state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::non_blocking);
#else
    if (listener.accept(socket, ec); !ec) {
        socket.non_blocking(true, ec);
        AsioRecord::state(socket) &= ~boost::asio::detail::socket_ops::possible_dup;
    }
#endif
}

boost::asio::awaitable<boost::system::error_code>
accept_connection_waiting(boost::asio::ip::tcp::acceptor& listener, ConnectionSocket& socket) {
    // Waiting for readiness rather than having the event loop accept: the loop would first try
    // an accept of its own, which fails once more when the backlog has just been emptied.
    constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    for (;;) {
        auto [ec] = co_await listener.async_wait(boost::asio::socket_base::wait_read, use_tuple);
        if (!ec) {
            accept_connection(listener, socket, ec);
        }
        if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
            co_return ec;
        }
    }
}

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
#ifdef __GLIBC__
    // The C library maps blocks of 128 KiB and more of their own, but once such a block is
    // freed it raises that threshold to the block's size, so that the next megabyte-long
    // request head is read into a thread's heap and stays there when it is freed, in every
    // thread that read one. Held at 128 KiB, a large head buffer goes back to the system when
    // it is let go: 48 one-megabyte heads on 15 threads left 31 MB more resident without this,
    // 2 MB with it (what the threads' conversation pools keep), as on one thread.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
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
