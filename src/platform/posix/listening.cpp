#include "platform/listening.hpp"
#include "platform/posix/asio_private.hpp"

#include <boost/asio/detail/reactor.hpp>
#include <boost/version.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/epoll.h>
#endif

boost::system::error_code configure_listener(boost::asio::ip::tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    return ec ? ec : configure_accepting(acceptor);
}

boost::system::error_code configure_accepting(boost::asio::ip::tcp::acceptor& acceptor) {
    // Connections are handed over as soon as they are made, not only once their first bytes
    // are in (TCP_DEFER_ACCEPT): a deferred connection waits in the system's queue of half-open
    // ones, and a crowd of clients that say nothing yet fills that queue, past which the system
    // answers with SYN cookies. On Linux a cookie can then bring back a connection the client
    // has just closed, which the server would hold open for good (10,000 connections, half of
    // them silent, left 5 to 89 behind).
    boost::system::error_code ec;
    acceptor.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    return ec;
}

bool accepted_sockets_inherit_no_delay() {
    // Linux copies the listening socket's TCP options into each connection it accepts.
    return true;
}

boost::system::error_code duplicate_listener(boost::asio::ip::tcp::acceptor& listener,
                                             boost::asio::ip::tcp::acceptor& copy) {
    boost::system::error_code ec;
    const auto endpoint = listener.local_endpoint(ec);
    if (ec) {
        return ec;
    }
    const int descriptor = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) {
        return {errno, boost::system::system_category()};
    }
    if (copy.assign(endpoint.protocol(), descriptor, ec); ec) {
        ::close(descriptor);
    }
    return ec;
}

#ifdef __linux__

namespace {

// The event loop registers every socket in its epoll set for all of its events, which wakes
// every loop whose set holds the listening socket. Re-registering it for EPOLLEXCLUSIVE needs
// the set and the loop's record of the socket, both private to Asio, reached here through the
// one door C++ leaves open to private members: naming them in an explicit instantiation.
static_assert(BOOST_VERSION == 108100 || BOOST_VERSION == 108300,
              "wake_one_loop_per_connection reads Asio's epoll_reactor::epoll_fd_ and a socket "
              "acceptor's impl_ (reactive_socket_service, reactor_data_) and has been checked "
              "against Boost 1.81 and 1.83 only. For this Boost, check in boost/asio/detail/ "
              "that epoll_reactor still keeps its set in epoll_fd_ and registers descriptors "
              "with ev.data.ptr = the descriptor_state that reactor_data_ holds, and that "
              "basic_socket_acceptor's impl_ is an io_object_impl of reactive_socket_service. "
              "Then add the version here.");

using Acceptor = boost::asio::ip::tcp::acceptor;
using AcceptorImpl = boost::asio::detail::io_object_impl<
    boost::asio::detail::reactive_socket_service<boost::asio::ip::tcp>,
    boost::asio::any_io_executor>;

struct EpollSet {
    using type = int boost::asio::detail::epoll_reactor::*;
    friend type member(EpollSet);
};
template struct Reach<EpollSet, &boost::asio::detail::epoll_reactor::epoll_fd_>;

struct AcceptorRecord {
    using type = AcceptorImpl Acceptor::*;
    friend type member(AcceptorRecord);
};
template struct Reach<AcceptorRecord, &Acceptor::impl_>;

} // namespace

void wake_one_loop_per_connection(Acceptor& acceptor) {
    auto& reactor = boost::asio::use_service<boost::asio::detail::epoll_reactor>(
        acceptor.get_executor().context());
    const int set = reactor.*member(EpollSet{});
    auto& record = (acceptor.*member(AcceptorRecord{})).get_implementation();
    epoll_event event{};
    // The only events EPOLLEXCLUSIVE admits; errors are reported all the same. Edge-triggered
    // like every other registration of the loop's.
    event.events = EPOLLIN | EPOLLEXCLUSIVE | EPOLLET;
    event.data.ptr = record.reactor_data_;
    // EPOLLEXCLUSIVE cannot be added with EPOLL_CTL_MOD. Where the new registration fails the
    // socket is registered as before, so the loop goes on waking for it.
    if (::epoll_ctl(set, EPOLL_CTL_DEL, acceptor.native_handle(), nullptr) == 0 &&
        ::epoll_ctl(set, EPOLL_CTL_ADD, acceptor.native_handle(), &event) != 0) {
        event.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
        ::epoll_ctl(set, EPOLL_CTL_ADD, acceptor.native_handle(), &event);
    }
}

#else

void wake_one_loop_per_connection(boost::asio::ip::tcp::acceptor&) {}

#endif
