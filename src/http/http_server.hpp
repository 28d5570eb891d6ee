#pragma once

#include "http/message.hpp"
#include "platform/handed_sockets.hpp"

#include <string>
#include <vector>

namespace http {

// An HTTP/1.0 and HTTP/1.1 server: one listener on every local interface, each connection
// served concurrently, every request that the router does not answer itself passed to the
// one handler. No time limits of any kind.
class Server {
public:
    // `address` is ":" followed by a port number or a service name; an empty port lets the
    // system choose.
    Server(std::string address, Handler handler);
    // Serves on listening sockets the process was handed instead, and binds none of its own.
    Server(std::vector<HandedListener> handed, Handler handler);

    // Listens and serves on this thread and one more per further core. Returns only when
    // listening fails or accepting fails for good, with the reason.
    std::string listen_and_serve();

private:
    std::string address_;
    std::vector<HandedListener> handed_;
    Handler handler_;
};

} // namespace http
