#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

// How the listening sockets are set up, where operating systems differ.

// Lets a restarted server bind at once on POSIX; on Windows claims the port exclusively,
// since address reuse there would let another process share it.
boost::system::error_code configure_listener(boost::asio::ip::tcp::acceptor& acceptor);

// Sets on a listening socket, the server's own or one it was handed, how it hands its
// connections over: with TCP_NODELAY on POSIX.
boost::system::error_code configure_accepting(boost::asio::ip::tcp::acceptor& acceptor);

// Whether accepted connections take TCP_NODELAY over from the listening socket, where
// configure_accepting sets it, so that it need not be set again on every connection.
bool accepted_sockets_inherit_no_delay();

// Opens `copy` on the socket `listener` listens on, as a second descriptor of the same socket
// for another event loop to wait on; an error where the system cannot.
boost::system::error_code duplicate_listener(boost::asio::ip::tcp::acceptor& listener,
                                             boost::asio::ip::tcp::acceptor& copy);

// Where several event loops wait on descriptors of one listening socket, has the system wake
// only one of the loops waiting at that moment for each new connection, instead of every one;
// a loop that is busy finds the connection when it next waits. Nothing where the system cannot.
void wake_one_loop_per_connection(boost::asio::ip::tcp::acceptor& acceptor);
