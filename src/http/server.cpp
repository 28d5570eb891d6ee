#include "http/server.hpp"

#include "http/listener.hpp"
#include "http/session.hpp"
#include "log.hpp"
#include "socket_options.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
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

// An accepted connection. Between requests, and while it drains after a closing response, it
// is only this and a pending readiness wait: no coroutine frame, read buffer or parser is held.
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

// A closing response has been sent while the client may still be sending: read and discard
// until it leaves, so that unread bytes do not turn into a reset that destroys the response
// before the client has read it (RFC 9112 section 9.6). Gives up after max_drained bytes.
void keep_draining(std::unique_ptr<Connection> connection, std::size_t drained = 0) {
    constexpr std::size_t max_drained = 1 << 20;
    tcp::socket& socket = connection->socket;
    socket.async_wait(tcp::socket::wait_read, [connection = std::move(connection),
                                               drained](boost::system::error_code ec) mutable {
        std::array<char, 4096> sink;
        while (!ec && drained < max_drained) {
            drained += connection->socket.read_some(asio::buffer(sink), ec);
            if (ec == asio::error::would_block) {
                return keep_draining(std::move(connection), drained);
            }
        }
    });
}

asio::awaitable<void> serve_while_busy(std::unique_ptr<Connection> connection) {
    auto state = connection->pool.take();
    const SessionEnd end =
        co_await detail::serve_until_idle(connection->socket, connection->handler, *state);
    connection->pool.give(std::move(state));
    switch (end) {
    case SessionEnd::idle:
        wait_for_request(std::move(connection));
        break;
    case SessionEnd::drain: {
        boost::system::error_code ignored;
        connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
        keep_draining(std::move(connection));
        break;
    }
    case SessionEnd::closed:
        break; // the socket closes with the connection
    }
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
