#include "http/server.hpp"

#include "http/listener.hpp"
#include "http/session.hpp"
#include "log.hpp"
#include "socket_options.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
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

// Most requests are a few dozen to a few hundred bytes; a longer one is read on directly.
constexpr std::size_t first_read_bytes = 128;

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

// One thread's share of the server: its event loop, which only that thread runs, and the
// session states it keeps. Every operation on a connection is started on the loop that owns
// it, so the loop's reactor needs no locks around descriptors.
struct Worker {
    asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    StatePool pool;
    // Responses held back to leave together at the end of the loop's turn. Past a few, a
    // response leaves at once: each one held keeps a session state busy, and enough of them
    // already spare the client its wake-ups.
    std::size_t writes_held = 0;
    static constexpr std::size_t max_writes_held = 16;
};

// An accepted connection. Between requests it is only this and a pending read into
// `first_bytes`: no coroutine frame, session state or parser is held. The read is one the
// event loop performs itself when the client's bytes arrive, so going idle costs no system
// call (a readiness wait re-arms the descriptor every time) and a request that fits lands
// in the same call that learns of it.
struct Connection {
    ConnectionSocket socket;
    const Handler& handler;
    Worker& worker;
    std::array<char, first_read_bytes> first_bytes;
};

void serve_bytes(std::unique_ptr<Connection> connection, std::size_t arrived);

void wait_for_request(std::unique_ptr<Connection> connection) {
    Connection& c = *connection;
    c.socket.async_read_some(asio::buffer(c.first_bytes),
                             [connection = std::move(connection)](boost::system::error_code ec,
                                                                  std::size_t arrived) mutable {
                                 if (!ec) {
                                     serve_bytes(std::move(connection), arrived);
                                 }
                                 // else the client left or the connection failed, and the
                                 // connection closes
                             });
}

// A closing response has been sent while the client may still be sending: read and discard
// until it leaves, so that unread bytes do not turn into a reset that destroys the response
// before the client has read it (RFC 9112 section 9.6). Gives up after max_drained bytes.
void keep_draining(std::unique_ptr<Connection> connection, std::size_t drained = 0) {
    constexpr std::size_t max_drained = 1 << 20;
    ConnectionSocket& socket = connection->socket;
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

// What becomes of a connection once it has nothing more to answer.
void carry_on(std::unique_ptr<Connection> connection, SessionEnd end) {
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

asio::awaitable<void> serve_while_busy(std::unique_ptr<Connection> connection,
                                       std::unique_ptr<SessionState> state, Pending from) {
    const SessionEnd end =
        co_await detail::serve_until_idle(connection->socket, connection->handler, *state, from);
    connection->worker.pool.give(std::move(state));
    carry_on(std::move(connection), end);
}

// Takes up what answering at once left: nothing (the connection goes idle, drains or closes),
// or the rest of the exchange, in a coroutine that can wait for it.
void continue_with(std::unique_ptr<Connection> connection, std::unique_ptr<SessionState> state,
                   Ready ready) {
    if (ready.pending == Pending::none) {
        connection->worker.pool.give(std::move(state));
        return carry_on(std::move(connection), ready.end);
    }
    auto executor = connection->socket.get_executor();
    asio::co_spawn(executor,
                   serve_while_busy(std::move(connection), std::move(state), ready.pending),
                   asio::detached);
}

// Answers the request whose first bytes have arrived: at once where it can, else in a
// coroutine that waits for the rest of the exchange. A response ready at once is written after
// the other connections that became readable with this one have had their turn: the client
// then finds their responses together, rather than being woken for each one in turn.
void serve_bytes(std::unique_ptr<Connection> connection, std::size_t arrived) {
    auto state = connection->worker.pool.take();
    const auto space = state->buffer.prepare(arrived);
    std::memcpy(space.data(), connection->first_bytes.data(), arrived);
    state->buffer.commit(arrived);
    if (arrived == connection->first_bytes.size()) {
        // A longer request: the rest has most likely arrived too. An error here shows again
        // at the loop's next read.
        boost::system::error_code ignored;
        detail::read_arrived(connection->socket, state->buffer, ignored);
    }
    Ready ready;
    try {
        ready = prepare_ready(connection->handler, *state);
    } catch (const std::exception&) {
        return; // as a coroutine's failure would: the connection is dropped
    }
    Worker& worker = connection->worker;
    if (ready.pending != Pending::rest) {
        return continue_with(std::move(connection), std::move(state), ready);
    }
    const auto write = [](std::unique_ptr<Connection> connection,
                          std::unique_ptr<SessionState> state) {
        Ready written;
        try {
            written = write_ready(connection->socket, connection->handler, *state);
        } catch (const std::exception&) {
            return;
        }
        continue_with(std::move(connection), std::move(state), written);
    };
    if (worker.writes_held == Worker::max_writes_held) {
        return write(std::move(connection), std::move(state));
    }
    ++worker.writes_held;
    asio::post(worker.context,
               [write, connection = std::move(connection), state = std::move(state)]() mutable {
                   --connection->worker.writes_held;
                   write(std::move(connection), std::move(state));
               });
}

// The pause before accepting again after the system ran out of descriptors, buffers or
// memory. The threads' accept loops share one, as they share one listening socket: the pause
// doubles, and is logged, once per failed accept, whichever thread met it.
class AcceptBackOff {
public:
    std::chrono::milliseconds failed(const boost::system::error_code& ec) {
        const std::lock_guard lock(mutex_);
        const std::chrono::milliseconds last(pause_ms_.load());
        const auto pause = std::min<std::chrono::milliseconds>(last == 0ms ? 5ms : last * 2, 1s);
        pause_ms_ = pause.count();
        log_line("http: Accept error: accept: " + ec.message() + "; retrying in " +
                 format_pause(pause));
        return pause;
    }

    void succeeded() {
        // Read without the lock on every connection; written only after a failure.
        if (pause_ms_.load(std::memory_order_relaxed) != 0) {
            const std::lock_guard lock(mutex_);
            pause_ms_ = 0;
        }
    }

private:
    std::mutex mutex_;
    std::atomic<std::chrono::milliseconds::rep> pause_ms_{0};
};

// Accepts connections and hands each to the next of `workers` in turn, so every connection
// stays on one thread and the threads share nothing on the request path. Where each thread
// has a listener of its own, `workers` is just that thread's, and a connection is served
// where it was accepted, without waking another thread.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::span<Worker> workers,
                                  const Handler& handler, AcceptBackOff& back_off,
                                  std::string& failure) {
    asio::steady_timer timer(acceptor.get_executor());
    std::size_t next = 0;
    // The backlog is taken directly while it has connections; the event loop is asked only
    // when it is empty.
    boost::system::error_code ignored;
    acceptor.non_blocking(true, ignored);
    for (;;) {
        Worker& target = workers[next];
        boost::system::error_code ec;
        auto accepted = acceptor.accept(target.context, ec);
        if (ec == asio::error::would_block) {
            std::tie(ec, accepted) = co_await acceptor.async_accept(target.context, use_tuple);
        }
        if (!ec) {
            back_off.succeeded();
            configure_connection(accepted);
            // Runs at once when the connection is this thread's, else on its own thread.
            asio::dispatch(target.context, [connection = std::make_unique<Connection>(
                                                std::move(accepted), handler, target)]() mutable {
                wait_for_request(std::move(connection));
            });
            next = (next + 1) % workers.size();
            continue;
        }
        switch (classify_accept_error(ec)) {
        case AcceptFailure::retry_now:
            continue;
        case AcceptFailure::back_off:
            timer.expires_after(back_off.failed(ec));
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
    std::vector<Worker> workers(threads);
    asio::io_context& main_context = workers.front().context;
    std::string_view port_text = std::string_view(address_).substr(address_.find(':') + 1);
    auto port = resolve_port(main_context, port_text);
    if (auto* error = std::get_if<std::string>(&port)) {
        return "listen tcp " + address_ + ": " + *error;
    }
    std::vector<tcp::acceptor> acceptors;
    acceptors.emplace_back(main_context);
    if (auto ec = open_listener(acceptors.front(), std::get<unsigned short>(port)); ec) {
        return "listen tcp " + address_ + ": " + ec.message();
    }
    // A listening socket for every thread where the system can share a port out among them;
    // otherwise the first thread accepts for all.
    for (unsigned i = 1; i < threads; ++i) {
        tcp::acceptor shared(workers[i].context);
        if (share_listener(acceptors.front(), shared)) {
            break;
        }
        acceptors.push_back(std::move(shared));
    }
    if (acceptors.size() < threads) {
        acceptors.erase(acceptors.begin() + 1, acceptors.end());
    }

    AcceptBackOff back_off;
    std::vector<std::string> failures(acceptors.size());
    auto stop_all = [&] {
        for (Worker& worker : workers) {
            worker.context.stop();
        }
    };
    for (std::size_t i = 0; i < acceptors.size(); ++i) {
        const bool alone = acceptors.size() == 1;
        auto served = alone ? std::span(workers) : std::span(workers).subspan(i, 1);
        std::string& failure = failures[i];
        asio::co_spawn(workers[i].context,
                       accept_loop(acceptors[i], served, handler_, back_off, failure),
                       [&](std::exception_ptr) {
                           if (failure.empty()) {
                               failure = "accept loop ended";
                           }
                           stop_all();
                       });
    }
    std::vector<std::thread> others;
    for (unsigned i = 1; i < threads; ++i) {
        others.emplace_back([&context = workers[i].context] {
            auto busy = asio::make_work_guard(context);
            context.run();
        });
    }
    main_context.run();
    for (auto& thread : others) {
        thread.join();
    }
    for (const std::string& failure : failures) {
        if (!failure.empty()) {
            return failure;
        }
    }
    return "accept loop ended";
}

} // namespace http
