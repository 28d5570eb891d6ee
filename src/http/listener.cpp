#include "http/listener.hpp"
#include "http/syntax.hpp"
#include "platform/listening.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;

std::variant<unsigned short, std::string> resolve_port(asio::io_context& io,
                                                       std::string_view text) {
    if (text.empty()) {
        return static_cast<unsigned short>(0);
    }
    if (std::all_of(text.begin(), text.end(), is_digit)) {
        // Checked here because some resolvers wrap numbers past 65535 silently; a port is the
        // 16 bits that an unsigned short holds.
        if (const auto port = parse_decimal<unsigned short>(text)) {
            return *port;
        }
        return std::string("invalid port");
    }
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = resolver.resolve(tcp::v4(), "", std::string(text),
                                    tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec || results.empty()) {
        return std::string(ec ? ec.message() : "unknown port");
    }
    return results.begin()->endpoint().port();
}

boost::system::error_code open_listener(tcp::acceptor& acceptor, unsigned short port) {
    boost::system::error_code ec;
    tcp::endpoint endpoint(tcp::v6(), port);
    acceptor.open(tcp::v6(), ec);
    if (ec == asio::error::address_family_not_supported) {
        endpoint = tcp::endpoint(tcp::v4(), port);
        acceptor.open(tcp::v4(), ec);
    } else if (!ec) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (ec) {
        return ec;
    }
    if ((ec = configure_listener(acceptor))) {
        return ec;
    }
    if (acceptor.bind(endpoint, ec); ec) {
        return ec;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

namespace {

// Adds to `acceptors` a descriptor of `listener`'s socket for each of `contexts` but the first,
// and then `listener` itself, which is the first's: each loop waits on a descriptor of its own
// and a new connection wakes one loop of those waiting. The error where the socket cannot be
// duplicated, with `listener` left as it was.
boost::system::error_code share_out(tcp::acceptor& listener,
                                    std::span<asio::io_context* const> contexts,
                                    std::vector<tcp::acceptor>& acceptors) {
    for (asio::io_context* context : contexts.subspan(1)) {
        tcp::acceptor copy(*context);
        if (auto ec = duplicate_listener(listener, copy); ec) {
            return ec;
        }
        wake_one_loop_per_connection(copy);
        acceptors.push_back(std::move(copy));
    }
    if (contexts.size() > 1) {
        wake_one_loop_per_connection(listener);
    }
    acceptors.push_back(std::move(listener));
    return {};
}

} // namespace

std::variant<std::vector<tcp::acceptor>, boost::system::error_code>
open_listeners(std::span<asio::io_context* const> contexts, unsigned short port) {
    tcp::acceptor listener(*contexts.front());
    if (auto ec = open_listener(listener, port); ec) {
        return ec;
    }
    std::vector<tcp::acceptor> acceptors;
    acceptors.reserve(contexts.size());
    if (share_out(listener, contexts, acceptors)) {
        // The first loop accepts for every loop.
        acceptors.clear();
        acceptors.push_back(std::move(listener));
    }
    return acceptors;
}

std::variant<std::vector<tcp::acceptor>, boost::system::error_code>
adopt_listeners(std::span<asio::io_context* const> contexts,
                std::span<const HandedListener> handed) {
    std::vector<tcp::acceptor> acceptors;
    acceptors.reserve(handed.size() * contexts.size());
    for (const HandedListener& listener : handed) {
        tcp::acceptor first(*contexts.front());
        boost::system::error_code ec;
        if (first.assign(listener.local.protocol(), listener.descriptor, ec); ec) {
            return ec;
        }
        // Whoever opened it set it up for themselves; connections are handed over as on the
        // server's own listeners.
        if ((ec = configure_accepting(first))) {
            return ec;
        }
        if ((ec = share_out(first, contexts, acceptors))) {
            return ec;
        }
    }
    return acceptors;
}

void configure_connection(ConnectionSocket& socket) {
    boost::system::error_code ignored;
    if (!accepted_sockets_inherit_no_delay()) {
        socket.set_option(tcp::no_delay(true), ignored);
    }
}

} // namespace http
