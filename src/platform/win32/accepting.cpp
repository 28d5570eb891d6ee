#include "platform/accepting.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <winsock2.h>

void accept_connection(boost::asio::ip::tcp::acceptor& listener, ConnectionSocket& socket,
                       boost::system::error_code& ec) {
    if (listener.accept(socket, ec); !ec) {
        socket.non_blocking(true, ec);
    }
}

// A socket is tied to the loop's completion port as it is accepted.
bool make_waitable(ConnectionSocket&) {
    return true;
}

DetachedConnection::~DetachedConnection() {
    if (handle_ != ConnectionSocket::native_handle_type(-1)) {
        ::closesocket(handle_);
    }
}

// A socket tied to one loop's completion port stays there: one loop accepts for all, in turn,
// and connections never move.
bool detach_connection(ConnectionSocket&, DetachedConnection&) {
    return false;
}

void adopt_connection(DetachedConnection, ConnectionSocket&) {}

boost::asio::awaitable<boost::system::error_code>
accept_connection_waiting(boost::asio::ip::tcp::acceptor& listener, ConnectionSocket& socket) {
    // The event loop's own accept: a wait for readiness on a listening socket is not
    // something every Windows implementation completes.
    auto [ec] =
        co_await listener.async_accept(socket, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) {
        socket.non_blocking(true, ec);
    }
    co_return ec;
}

AcceptFailure classify_accept_error(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) {
        return ec == boost::asio::error::connection_aborted ? AcceptFailure::retry_now
                                                            : AcceptFailure::fatal;
    }
    switch (ec.value()) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
        return AcceptFailure::back_off;
    // The pending connection was reset or abandoned before it could be taken.
    case WSAECONNRESET:
    case WSAECONNABORTED:
        return AcceptFailure::retry_now;
    default:
        return AcceptFailure::fatal;
    }
}
