#include "socket_options.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <winsock2.h>

#include <cstddef>

namespace {

// SO_EXCLUSIVEADDRUSE in the form Asio's set_option takes.
class ExclusiveAddressUse {
public:
    template <class Protocol> int level(const Protocol&) const { return SOL_SOCKET; }
    template <class Protocol> int name(const Protocol&) const { return SO_EXCLUSIVEADDRUSE; }
    template <class Protocol> const BOOL* data(const Protocol&) const { return &value_; }
    template <class Protocol> std::size_t size(const Protocol&) const { return sizeof value_; }

private:
    BOOL value_ = TRUE;
};

} // namespace

boost::system::error_code configure_listener(boost::asio::ip::tcp::acceptor& acceptor) {
    // SO_REUSEADDR on Windows would let any other process bind the same port and take a
    // share of the connections; the exclusive claim makes such a bind fail instead. A
    // restarted server needs neither: lingering connections do not block the port here.
    boost::system::error_code ec;
    acceptor.set_option(ExclusiveAddressUse{}, ec);
    return ec;
}

void accept_connection(boost::asio::ip::tcp::acceptor& listener, ConnectionSocket& socket,
                       boost::system::error_code& ec) {
    if (listener.accept(socket, ec); !ec) {
        socket.non_blocking(true, ec);
    }
}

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

bool accepted_sockets_inherit_no_delay() {
    return false; // not documented for Windows, so each connection sets it
}

boost::system::error_code share_listener(boost::asio::ip::tcp::acceptor&,
                                         boost::asio::ip::tcp::acceptor&) {
    // The first thread accepts for all: a listening socket handed to a second completion
    // port is not something Windows documents.
    return boost::asio::error::operation_not_supported;
}

bool close_could_reset(const boost::asio::ip::tcp::socket::native_handle_type&) {
    return true; // Windows does not tell how much of what was sent is acknowledged
}

void prepare_process() {
    // Nothing to do: Windows reports a send to a closed connection as an error, never a
    // signal, and sockets are not counted against the C runtime's descriptor limit.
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
