#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

// Socket and process settings that differ between operating systems.

// A connection's socket, bound to the one event loop that serves it.
using ConnectionSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Lets a restarted server bind at once on POSIX; on Windows claims the port exclusively,
// since address reuse there would let another process share it.
boost::system::error_code configure_listener(boost::asio::ip::tcp::acceptor& acceptor);

// Whether accepted connections take TCP_NODELAY over from the listening socket, where
// configure_listener sets it, so that it need not be set again on every connection.
bool accepted_sockets_inherit_no_delay();

// Opens `shared` as a second listening socket on `listener`'s port, the two taking turns at
// new connections, so that each thread's event loop can accept on its own; an error where the
// system does not allow that.
boost::system::error_code share_listener(boost::asio::ip::tcp::acceptor& listener,
                                         boost::asio::ip::tcp::acceptor& shared);

// Accepts a connection waiting on `listener` into `socket` (closed, on the loop that is to
// serve it) without waiting: would_block in `ec` when none is waiting. The connection is left
// non-blocking, and where the system allows it is made so as it is accepted, and closes
// without a further system call on the event loop's side.
void accept_connection(boost::asio::ip::tcp::acceptor& listener, ConnectionSocket& socket,
                       boost::system::error_code& ec);

// Waits for a connection on `listener` and accepts it into `socket` as accept_connection does;
// the error that ended the wait otherwise.
boost::asio::awaitable<boost::system::error_code>
accept_connection_waiting(boost::asio::ip::tcp::acceptor& listener, ConnectionSocket& socket);

// Whether closing the connection `socket` at once could reset it and so destroy what the peer
// has not read yet: bytes of the peer's have arrived unread, or bytes of ours are not yet
// acknowledged (RFC 9112 section 9.6). True where the system cannot tell.
bool close_could_reset(const boost::asio::ip::tcp::socket::native_handle_type& socket);

// Process-wide settings made once at start-up: a peer that disconnects mid-send must not
// end the process, the open-file limit is raised as far as allowed, and large buffers go back
// to the system when they are freed.
void prepare_process();

enum class AcceptFailure {
    retry_now, // the connection died before it was accepted
    back_off,  // the system ran out of descriptors, buffers or memory
    fatal,
};

AcceptFailure classify_accept_error(const boost::system::error_code& ec);
