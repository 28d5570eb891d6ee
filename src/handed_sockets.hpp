#pragma once

#include "platform/handed_sockets.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Listening sockets that a service manager opened and handed to this process at start-up, so
// that the port stays open across a restart: LISTEN_PID names the process they are meant for,
// LISTEN_FDS how many there are, from descriptor 3 on, and LISTEN_FDNAMES, optionally, their
// names separated by colons.

namespace handed_sockets {

inline constexpr int first_descriptor = 3;

struct Count {
    int sockets = 0;
    // One name for each socket, or none where the names are missing or do not match the count.
    std::vector<std::string> names;
};

// Nothing handed.
struct None {};

// Why the variables cannot be followed.
struct Refusal {
    std::string reason;
};

// What the variables say (nullopt where one is not set) to the process `own_pid`. Sockets
// meant for another process, or none at all, are nothing handed; a variable that is set but is
// not a number is refused, as the sockets the manager meant to hand over cannot be known.
std::variant<None, Count, Refusal> parse(std::optional<std::string_view> pid,
                                         std::optional<std::string_view> fds,
                                         std::optional<std::string_view> names, long own_pid);

} // namespace handed_sockets

// Takes the sockets handed to this process, clearing the variables so that nothing started
// from it later takes them for its own: none where nothing was handed (and on Windows, where
// no manager hands sockets this way), else each with the address it listens on; or the reason
// they cannot be served on, such as a descriptor that is not a listening TCP socket.
std::variant<std::vector<HandedListener>, std::string> take_handed_listeners();

// The ports `listeners` listen on, as the start line names them: each once, in the order handed,
// separated by ", ".
std::string handed_ports(const std::vector<HandedListener>& listeners);
