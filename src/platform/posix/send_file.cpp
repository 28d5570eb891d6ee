/*
 * Sends file contents or memory over a socket, returning after one successful system call with the
 * number of bytes taken, which may be fewer than asked. Both senders retry when a signal
 * interrupts them and return 0 with would_block when a non-blocking socket has no room. The caller
 * advances its own offset or pointer.
 */
#include "send_file.hpp"

#include <cerrno>
#include <sys/sendfile.h>
#include <sys/socket.h>

bool zero_copy_send_available() { return true; }

std::size_t send_file_some(boost::asio::ip::tcp::socket& socket, const File& file,
                           std::uint64_t offset, std::size_t count, boost::system::error_code& ec) {
    // sendfile advances this copy and leaves the file's own position alone.
    off_t off = static_cast<off_t>(offset);
    for (;;) {
        ssize_t n = ::sendfile(socket.native_handle(), file.native_handle(), &off, count);
        // Zero without an error means the offset is at or past the end of the file, as when it has
        // shrunk, unless count was 0.
        if (n >= 0) {
            ec = {};
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        ec = (errno == EAGAIN || errno == EWOULDBLOCK)
                 ? boost::system::error_code(boost::asio::error::would_block)
                 : boost::system::error_code(errno, boost::system::system_category());
        return 0;
    }
}

std::size_t send_more(boost::asio::ip::tcp::socket& socket, const void* data, std::size_t size,
                      boost::system::error_code& ec) {
    for (;;) {
        // MSG_MORE holds back a partly filled segment so that the data sent next can join it;
        // MSG_NOSIGNAL turns SIGPIPE into a plain EPIPE.
        ssize_t n = ::send(socket.native_handle(), data, size, MSG_MORE | MSG_NOSIGNAL);
        if (n >= 0) {
            ec = {};
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        ec = (errno == EAGAIN || errno == EWOULDBLOCK)
                 ? boost::system::error_code(boost::asio::error::would_block)
                 : boost::system::error_code(errno, boost::system::system_category());
        return 0;
    }
}
