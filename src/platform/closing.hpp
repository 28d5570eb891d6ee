#pragma once

#include <boost/asio/ip/tcp.hpp>

// Whether closing the connection `socket` at once could reset it and so destroy what the peer
// has not read yet: bytes of the peer's have arrived unread, or bytes of ours are not yet
// acknowledged (RFC 9112 section 9.6). True where the system cannot tell.
bool close_could_reset(const boost::asio::ip::tcp::socket::native_handle_type& socket);

// Flags for the last write before a connection is half-closed. Where the system can hold those
// bytes back for the half-close that follows, they and the connection's end leave in one
// segment: the client is woken once, and acknowledges once, rather than twice.
#ifdef MSG_MORE
inline constexpr boost::asio::socket_base::message_flags last_write_flags = MSG_MORE;
#else
inline constexpr boost::asio::socket_base::message_flags last_write_flags = 0;
#endif
