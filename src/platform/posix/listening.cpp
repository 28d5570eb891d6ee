#include "platform/listening.hpp"

#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

#ifdef TCP_DEFER_ACCEPT
using defer_accept = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_DEFER_ACCEPT>;
// A connection is handed over only once its first bytes have arrived, so that accepting it
// finds the request already there: one wake-up of the loop per connection, and no read that
// is told to wait. A client that stays silent this long is handed over all the same, with the
// next SYN-ACK the system sends it.
constexpr int defer_accept_seconds = 1;
#endif

} // namespace

boost::system::error_code configure_listener(boost::asio::ip::tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) {
        acceptor.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    }
#ifdef TCP_DEFER_ACCEPT
    if (!ec) {
        acceptor.set_option(defer_accept(defer_accept_seconds), ec);
    }
#endif
    return ec;
}

bool accepted_sockets_inherit_no_delay() {
    // Linux copies the listening socket's TCP options into each connection it accepts.
    return true;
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
