#pragma once

#include <boost/asio/ip/tcp.hpp>

// Whether closing the connection `socket` at once could reset it and so destroy what the peer
// has not read yet: bytes of the peer's have arrived unread, or bytes of ours are not yet
// acknowledged (RFC 9112 section 9.6). True where the system cannot tell.
bool close_could_reset(const boost::asio::ip::tcp::socket::native_handle_type& socket);
