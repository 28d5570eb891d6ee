#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

// How connections are accepted, and which accept failures pass, where operating systems
// differ.

// A connection's socket, bound to the one event loop that serves it.
using ConnectionSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Accepts a connection waiting on `listener` into `socket` (closed, on the loop that is to
// serve it) without waiting: would_block in `ec` when none is waiting. The connection is left
// non-blocking, and where the system allows it is made so as it is accepted, and closes
// without a further system call on the event loop's side. Where the system allows it, the
// event loop learns of the connection only once it is to wait for it (make_waitable).
void accept_connection(boost::asio::ip::tcp::acceptor& listener, ConnectionSocket& socket,
                       boost::system::error_code& ec);

// Readies a connection that accept_connection took for the event loop's waits; false where
// the loop cannot take it, and the connection must close. A connection answered and closed
// without ever waiting so costs the loop nothing.
bool make_waitable(ConnectionSocket& socket);

// Waits for a connection on `listener` and accepts it into `socket` as accept_connection does;
// the error that ended the wait otherwise.
boost::asio::awaitable<boost::system::error_code>
accept_connection_waiting(boost::asio::ip::tcp::acceptor& listener, ConnectionSocket& socket);

enum class AcceptFailure {
    retry_now, // the connection died before it was accepted
    back_off,  // the system ran out of descriptors, buffers or memory
    fatal,
};

AcceptFailure classify_accept_error(const boost::system::error_code& ec);
