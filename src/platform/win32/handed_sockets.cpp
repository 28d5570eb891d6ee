/*
 * Returns an empty environment and answers every request to adopt with an error text.
 */
#include "platform/handed_sockets.hpp"

ListenEnvironment take_listen_environment() {
    return {};
}

std::variant<boost::asio::ip::tcp::endpoint, std::string> adopt_listening_socket(int) {
    return std::string("sockets are not handed over on Windows");
}
