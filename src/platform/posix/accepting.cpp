#include "platform/accepting.hpp"
#include "platform/posix/asio_private.hpp"
#include "platform/would_block.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/version.hpp>

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

// Asio keeps a record of each socket's mode. A socket handed to it from outside it takes to be
// blocking and possibly shared with another descriptor, so it would switch the mode with a
// system call and, on closing, remove the socket from its poller with another one. A
// connection this process accepted itself has no other descriptor, and closing it removes it
// from the poller. Assigning a socket also enters it in the poller, which a connection that is
// answered and closed without waiting never needs: on Linux the record is written here
// instead, and the socket is entered only when it first waits.
//
// The record is private to Asio, so writing it holds only for the Boost versions whose Asio
// has been read for it; the assertion says what to read for another one. In short: assign()
// sets possible_dup; with it clear, close() tells the reactor the descriptor is closing, and
// the reactor leaves its removal to the kernel; with either bit of non_blocking set, starting
// an operation makes no ioctl(FIONBIO); user_set_non_blocking is the mode non_blocking()
// reports, and makes reads and writes return would_block. A record with no reactor data is a
// socket the reactor does not know: closing it asks nothing of the reactor, synchronous
// operations never use it, and register_descriptor() enters it. The unit tests in
// accepted_connection_test.cpp watch for the system calls this saves.
static_assert(BOOST_VERSION == 108100 || BOOST_VERSION == 108300,
              "accept_connection writes Asio's socket record directly and has been checked "
              "against Boost 1.81 and 1.83 only. For this Boost, check in boost/asio/detail/ "
              "that socket_ops.hpp still has the state_ bits user_set_non_blocking and "
              "internal_non_blocking (non_blocking is both), stream_oriented and possible_dup; "
              "that reactive_socket_service's assign() sets only socket_, state_ (in "
              "do_assign(), with possible_dup), protocol_ and, through the reactor's "
              "register_descriptor(), reactor_data_; that its start_op() makes no "
              "ioctl(FIONBIO) for a socket with either bit of non_blocking; that its close() and "
              "destroy() pass (state_ & possible_dup) == 0 as closing to the reactor's "
              "deregister_descriptor(), which then makes no epoll_ctl(EPOLL_CTL_DEL) "
              "(epoll_reactor) or kevent EV_DELETE (kqueue_reactor), and which, with "
              "cleanup_descriptor_data(), does nothing for empty reactor_data_; and that "
              "socket_ops::close() changes the mode only to retry a close that failed with "
              "EWOULDBLOCK; and that release() takes the socket out of the epoll set only where it "
              "has reactor data and leaves the record as a closed socket's. Then add the version "
              "here.");

struct AsioRecord : ConnectionSocket {
    static auto& of(ConnectionSocket& socket) {
        return (socket.*&AsioRecord::impl_).get_implementation();
    }
};

#ifdef __linux__
// Whether the reactor tries an operation at once before it waits for the socket to be ready.
// Asio clears it for reads where a read has just emptied the socket, as the system reports the
// next bytes to arrive; make_waitable clears it likewise. Checked against Boost 1.81 and 1.83
// (the static_assert above): epoll_reactor's register_descriptor() sets every entry of
// descriptor_state's try_speculative_ and registers the socket edge-triggered; start_op() skips
// the attempt where the entry is clear; perform_io() sets the entry again with every readiness
// the system reports, whether or not an operation was waiting for it.
using ReactorRecord = boost::asio::detail::epoll_reactor::descriptor_state;
struct TriesAtOnce {
    using type = bool (ReactorRecord::*)[boost::asio::detail::epoll_reactor::max_ops];
    friend type member(TriesAtOnce);
};
template struct Reach<TriesAtOnce, &ReactorRecord::try_speculative_>;
#endif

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
    auto& record = AsioRecord::of(socket);
    if (record.socket_ != boost::asio::detail::invalid_socket) {
        ::close(accepted);
        ec = boost::asio::error::already_open;
        return;
    }
    // What assign() records, but for the reactor's data: see make_waitable.
    record.socket_ = accepted;
    record.state_ = static_cast<ops::state_type>(ops::stream_oriented | ops::non_blocking);
    record.protocol_ = protocol;
    ec = {};
#else
    if (listener.accept(socket, ec); !ec) {
        socket.non_blocking(true, ec);
        AsioRecord::of(socket).state_ &= ~boost::asio::detail::socket_ops::possible_dup;
    }
#endif
}

bool make_waitable(ConnectionSocket& socket) {
    auto& record = AsioRecord::of(socket);
    if (record.reactor_data_ != nullptr || !socket.is_open()) {
        // Known to the reactor already, or closed, which the operation then reports.
        return true;
    }
    auto& reactor =
        boost::asio::use_service<boost::asio::detail::reactor>(socket.get_executor().context());
    if (reactor.register_descriptor(record.socket_, record.reactor_data_) != 0) {
        reactor.cleanup_descriptor_data(record.reactor_data_);
        return false;
    }
#ifdef __linux__
    // A connection is entered to wait once a read has found it empty, or once its bytes so far
    // have all been taken. The system reports the bytes that arrive from now on, and those
    // already there as the socket enters the set, so the loop's own attempt at the read it is
    // about to start would only fail: one recvfrom less for every connection that waits.
    (record.reactor_data_->*member(TriesAtOnce{}))[boost::asio::detail::epoll_reactor::read_op] =
        false;
#endif
    return true;
}

DetachedConnection::~DetachedConnection() {
    if (handle_ >= 0) {
        ::close(handle_);
    }
}

bool detach_connection(ConnectionSocket& socket, DetachedConnection& detached) {
    const bool v6 = AsioRecord::of(socket).protocol_ == boost::asio::ip::tcp::v6();
    boost::system::error_code ec;
    // Takes the socket out of its loop's epoll set, where it waited: its record there is freed.
    const int descriptor = socket.release(ec);
    if (ec) {
        return false;
    }
    detached.handle_ = descriptor;
    detached.v6_ = v6;
    return true;
}

void adopt_connection(DetachedConnection detached, ConnectionSocket& socket) {
    namespace ops = boost::asio::detail::socket_ops;
    auto& record = AsioRecord::of(socket);
    if (record.socket_ != boost::asio::detail::invalid_socket) {
        return; // open already: the detached connection closes
    }
    // As accept_connection leaves the socket: the descriptor is this process's alone and
    // non-blocking, and enters the new loop's epoll set when it first waits there.
    record.socket_ = std::exchange(detached.handle_, -1);
    record.state_ = static_cast<ops::state_type>(ops::stream_oriented | ops::non_blocking);
    record.protocol_ = detached.v6_ ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4();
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
        if (!would_block(ec)) {
            co_return ec;
        }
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
