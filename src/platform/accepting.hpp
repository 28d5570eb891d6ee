#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <utility>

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

// A connection let go by the event loop that served it, on its way to another loop's; closed
// where no loop adopts it.
class DetachedConnection {
public:
    DetachedConnection() = default;
    DetachedConnection(DetachedConnection&& other) noexcept
        : handle_(std::exchange(other.handle_, ConnectionSocket::native_handle_type(-1))),
          v6_(other.v6_) {}
    DetachedConnection& operator=(DetachedConnection&&) = delete;
    ~DetachedConnection();

private:
    friend bool detach_connection(ConnectionSocket& socket, DetachedConnection& detached);
    friend void adopt_connection(DetachedConnection detached, ConnectionSocket& socket);
    ConnectionSocket::native_handle_type handle_ = ConnectionSocket::native_handle_type(-1);
    bool v6_ = false;
};

// Takes the open connection in `socket` out of its event loop into `detached`, `socket` left
// closed; false where the system cannot move a connection between loops, and nothing changes.
bool detach_connection(ConnectionSocket& socket, DetachedConnection& detached);

// Opens `socket` (closed, on the loop that is to serve it now) on `detached`, as
// accept_connection leaves a connection it took.
void adopt_connection(DetachedConnection detached, ConnectionSocket& socket);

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
