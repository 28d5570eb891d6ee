#include "platform/closing.hpp"

bool close_could_reset(const boost::asio::ip::tcp::socket::native_handle_type&) {
    return true; // Windows does not tell how much of what was sent is acknowledged
}
