#include "http/server.hpp"

#include "http/session.hpp"
#include "log.hpp"
#include "socket_options.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

namespace http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The port of ":port": a decimal number up to 65535 or a service name the resolver knows.
std::variant<unsigned short, std::string> resolve_port(asio::io_context& io,
                                                       std::string_view text) {
    if (text.empty()) {
        return static_cast<unsigned short>(0);
    }
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Checked here because some resolvers wrap numbers past 65535 silently.
        unsigned long value = 0;
        for (char c : text) {
            value = value * 10 + static_cast<unsigned long>(c - '0');
            if (value > 65535) {
                return std::string("invalid port");
            }
        }
        return static_cast<unsigned short>(value);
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

// A listening socket on every local interface: IPv6 with IPv4-mapped addresses where the
// host has IPv6, IPv4 alone where it does not.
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

// Session states that one thread keeps for the next busy spells of its connections. Only
// that thread touches it.
class StatePool {
public:
    std::unique_ptr<SessionState> take() {
        if (free_.empty()) {
            return std::make_unique<SessionState>();
        }
        auto state = std::move(free_.back());
        free_.pop_back();
        return state;
    }

    void give(std::unique_ptr<SessionState> state) {
        if (free_.size() < max_kept) {
            state->trim();
            free_.push_back(std::move(state));
        }
    }

private:
    // Enough for the connections one thread has in flight at once under heavy load; more than
    // that are freed, so a burst does not stay resident.
    static constexpr std::size_t max_kept = 256;
    std::vector<std::unique_ptr<SessionState>> free_;
};

// An accepted connection. Between requests it is only this and a pending readiness wait:
// no coroutine frame, read buffer or parser is held while the client is idle.
struct Connection {
    tcp::socket socket;
    const Handler& handler;
    StatePool& pool;
};

asio::awaitable<void> serve_while_busy(std::unique_ptr<Connection> connection);

void wait_for_request(std::unique_ptr<Connection> connection) {
    tcp::socket& socket = connection->socket;
    socket.async_wait(tcp::socket::wait_read, [connection = std::move(connection)](
                                                  boost::system::error_code ec) mutable {
        if (ec) {
            return;
        }
        auto executor = connection->socket.get_executor();
        asio::co_spawn(executor, serve_while_busy(std::move(connection)), asio::detached);
    });
}

asio::awaitable<void> serve_while_busy(std::unique_ptr<Connection> connection) {
    auto state = connection->pool.take();
    const bool idle =
        co_await detail::serve_until_idle(connection->socket, connection->handler, *state);
    connection->pool.give(std::move(state));
    if (idle) {
        wait_for_request(std::move(connection));
    }
    co_return;
}

// Accepts on the first context and hands each connection to the next context in turn, so
// every connection stays on one thread and the contexts share nothing on the request path.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::span<asio::io_context> contexts,
                                  std::span<StatePool> pools, const Handler& handler,
                                  std::string& failure) {
    asio::steady_timer timer(acceptor.get_executor());
    std::chrono::milliseconds pause{0};
    std::size_t next = 0;
    // The backlog is taken directly while it has connections; the event loop is asked only
    // when it is empty.
    boost::system::error_code ignored;
    acceptor.non_blocking(true, ignored);
    for (;;) {
        asio::io_context& target = contexts[next];
        boost::system::error_code ec;
        auto accepted = acceptor.accept(target, ec);
        if (ec == asio::error::would_block) {
            std::tie(ec, accepted) = co_await acceptor.async_accept(target, use_tuple);
        }
        if (!ec) {
            pause = 0ms;
            tcp::socket socket(std::move(accepted));
            configure_connection(socket);
            // Reads and writes are tried directly before waiting on the event loop.
            socket.non_blocking(true, ignored);
            wait_for_request(std::make_unique<Connection>(std::move(socket), handler, pools[next]));
            next = (next + 1) % contexts.size();
            continue;
        }
        switch (classify_accept_error(ec)) {
        case AcceptFailure::retry_now:
            continue;
        case AcceptFailure::back_off:
            pause = std::min<std::chrono::milliseconds>(pause == 0ms ? 5ms : pause * 2, 1s);
            log_line("http: Accept error: accept: " + ec.message() + "; retrying in " +
                     format_pause(pause));
            timer.expires_after(pause);
            co_await timer.async_wait(use_tuple);
            continue;
        case AcceptFailure::fatal:
            failure = "accept: " + ec.message();
            co_return;
        }
    }
}

} // namespace

std::string format_pause(std::chrono::milliseconds pause) {
    if (pause >= 1s && pause % 1s == 0ms) {
        return std::to_string(pause / 1s) + "s";
    }
    return std::to_string(pause.count()) + "ms";
}

Server::Server(std::string address, Handler handler)
    : address_(std::move(address)), handler_(std::move(handler)) {}

std::string Server::listen_and_serve() {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<asio::io_context> contexts(threads);
    std::vector<StatePool> pools(threads);
    asio::io_context& main_context = contexts.front();
    std::string_view port_text = std::string_view(address_).substr(address_.find(':') + 1);
    auto port = resolve_port(main_context, port_text);
    if (auto* error = std::get_if<std::string>(&port)) {
        return "listen tcp " + address_ + ": " + *error;
    }
    tcp::acceptor acceptor(main_context);
    if (auto ec = open_listener(acceptor, std::get<unsigned short>(port)); ec) {
        return "listen tcp " + address_ + ": " + ec.message();
    }

    std::string failure;
    auto stop_all = [&] {
        for (auto& context : contexts) {
            context.stop();
        }
    };
    asio::co_spawn(main_context, accept_loop(acceptor, contexts, pools, handler_, failure),
                   [&](std::exception_ptr) {
                       if (failure.empty()) {
                           failure = "accept loop ended";
                       }
                       stop_all();
                   });
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) {
        workers.emplace_back([&context = contexts[i]] {
            auto busy = asio::make_work_guard(context);
            context.run();
        });
    }
    main_context.run();
    for (auto& worker : workers) {
        worker.join();
    }
    return failure;
}

} // namespace http
