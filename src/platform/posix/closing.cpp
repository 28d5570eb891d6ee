/*
 * Asks the kernel whether a socket still holds unread input or unacknowledged output; a failed
 * query counts as yes, as does every non-Linux system.
 */
#include "platform/closing.hpp"

#include <sys/ioctl.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

bool close_could_reset(const boost::asio::ip::tcp::socket::native_handle_type& socket) {
#ifdef __linux__
    int unread = 0;
    int unacknowledged = 0;
    return ::ioctl(socket, FIONREAD, &unread) != 0 || unread > 0 ||
           ::ioctl(socket, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged > 0;
#else
    (void)socket;
    return true;
#endif
}
