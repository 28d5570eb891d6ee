#include "platform/listening.hpp"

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

bool accepted_sockets_inherit_no_delay() {
    return false; // not documented for Windows, so each connection sets it
}

boost::system::error_code duplicate_listener(boost::asio::ip::tcp::acceptor&,
                                             boost::asio::ip::tcp::acceptor&) {
    // The first thread accepts for all: a listening socket handed to a second completion
    // port is not something Windows documents.
    return boost::asio::error::operation_not_supported;
}

void wake_one_loop_per_connection(boost::asio::ip::tcp::acceptor&) {}

boost::system::error_code configure_accepting(boost::asio::ip::tcp::acceptor&) {
    // Accepted sockets take no options over from the listening one here: configure_connection
    // sets TCP_NODELAY on each.
    return {};
}
