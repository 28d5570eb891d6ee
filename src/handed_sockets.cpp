/*
 * Turns the variables a service manager sets into listeners the server can accept on.
 * take_handed_listeners fetches them, parse judges them without touching a descriptor, and the
 * descriptors counted are then adopted in order from 3 up. The first that cannot be adopted ends
 * the whole take, so the caller gets every listener or only a reason. handed_ports words the
 * result for people.
 */
#include "handed_sockets.hpp"

#include "http/syntax.hpp"

#include <algorithm>
#include <limits>

namespace handed_sockets {

std::variant<None, Count, Refusal> parse(std::optional<std::string_view> pid,
                                         std::optional<std::string_view> fds,
                                         std::optional<std::string_view> names, long own_pid) {
    if (!pid) {
        return None{};
    }
    const auto meant_for = http::parse_decimal<unsigned long>(*pid);
    if (!meant_for || *meant_for == 0) {
        return Refusal{"LISTEN_PID is not a process id: \"" + std::string(*pid) + "\""};
    }
    // A malformed LISTEN_FDS meant for another process is not refused, as this return comes before
    // it is read. own_pid must be positive before the cast, which would turn a negative one into a
    // huge number that LISTEN_PID could equal.
    if (own_pid <= 0 || *meant_for != static_cast<unsigned long>(own_pid) || !fds) {
        return None{};
    }
    // Descriptors are ints counted from 3.
    constexpr unsigned most = std::numeric_limits<int>::max() - first_descriptor;
    // The bound keeps first_descriptor + i within int: with a 32-bit int, most is 2147483644 and
    // the last descriptor 2147483646.
    const auto count = http::parse_decimal<unsigned>(*fds);
    if (!count || *count > most) {
        return Refusal{"LISTEN_FDS is not a count of descriptors: \"" + std::string(*fds) + "\""};
    }
    if (*count == 0) {
        return None{};
    }
    Count handed{static_cast<int>(*count), {}};
    if (names) {
        std::string_view rest = *names;
        for (;;) {
            // Without a colon left, substr takes the whole rest as the last name. "web::api" gives
            // three names, the middle one empty.
            const auto colon = rest.find(':');
            handed.names.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(colon + 1);
        }
        // A mismatch costs the names, not the sockets. take_handed_listeners indexes names by
        // socket, so the list must be empty or exactly as long as the count.
        if (handed.names.size() != *count) {
            handed.names.clear();
        }
    }
    return handed;
}

} // namespace handed_sockets

std::variant<std::vector<HandedListener>, std::string> take_handed_listeners() {
    const ListenEnvironment environment = take_listen_environment();
    const auto parsed = handed_sockets::parse(environment.pid, environment.fds, environment.names,
                                              environment.own_pid);
    if (const auto* refusal = std::get_if<handed_sockets::Refusal>(&parsed)) {
        return refusal->reason;
    }
    std::vector<HandedListener> listeners;
    const auto* count = std::get_if<handed_sockets::Count>(&parsed);
    // count is null when nothing was handed; the loop is then skipped and the list stays empty.
    for (int i = 0; count && i < count->sockets; ++i) {
        const int descriptor = handed_sockets::first_descriptor + i;
        std::string name = count->names.empty() ? std::string() : count->names[i];
        auto local = adopt_listening_socket(descriptor);
        if (const auto* error = std::get_if<std::string>(&local)) {
            return "handed descriptor " + std::to_string(descriptor) +
                   (name.empty() ? "" : " (" + name + ")") + ": " + *error;
        }
        listeners.push_back(
            {descriptor, std::get<boost::asio::ip::tcp::endpoint>(local), std::move(name)});
    }
    return listeners;
}

std::string handed_ports(const std::vector<HandedListener>& listeners) {
    std::vector<unsigned short> ports;
    std::string text;
    for (const HandedListener& listener : listeners) {
        const unsigned short port = listener.local.port();
        // Listeners on different addresses can share a port: 80, 80, 443 gives "80, 443".
        if (std::find(ports.begin(), ports.end(), port) != ports.end()) {
            continue;
        }
        text += (ports.empty() ? "" : ", ") + std::to_string(port);
        ports.push_back(port);
    }
    return text;
}
