#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

// Whether a non-blocking operation failed only because it would have had to wait. The system
// may report that as either of two errors (EAGAIN and EWOULDBLOCK differ on some).
inline bool would_block(const boost::system::error_code& ec) {
    return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}
