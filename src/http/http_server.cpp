// The server's threads and their accept loops: one event loop per thread (connection.hpp
// serves the connections on it), the listening sockets (listener.cpp), and the one pause that every
// loop keeps when the system runs out of descriptors.

#include "http/http_server.hpp"

#include "http/accept_back_off.hpp"
#include "http/connection.hpp"
#include "http/listener.hpp"
#include "http/loop_budget.hpp"
#include "http/spread.hpp"
#include "log.hpp"
#include "platform/accepting.hpp"
#include "platform/cpu_budget.hpp"
#include "platform/process.hpp"
#include "platform/would_block.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

namespace http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Accepts a waiting connection into `socket` without waiting, counted in `taken_this_turn`;
// false when none is waiting, with `ec` cleared and the count begun again, as the wait that
// follows ends the loop's turn; and the error that kept it otherwise.
bool accept_waiting(tcp::acceptor& acceptor, ConnectionSocket& socket,
                    boost::system::error_code& ec, std::size_t& taken_this_turn) {
    accept_connection(acceptor, socket, ec);
    if (would_block(ec)) {
        ec = {};
        taken_this_turn = 0;
        return false;
    }
    ++taken_this_turn;
    return true;
}

// Accepts connections and hands each to the loop `spread` picks, so every connection stays on
// one thread and the threads share nothing on the request path; a connection served where it
// was accepted wakes no other thread. `spread`'s own loop is the one `acceptor` is on.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Spread spread, AcceptBackOff& back_off,
                                  std::string& failure) {
    asio::steady_timer timer(acceptor.get_executor());
    // The backlog is taken directly while it has connections; the event loop is asked only
    // when it is empty.
    boost::system::error_code ec;
    acceptor.non_blocking(true, ec);
    // Under a stream of new connections the backlog may never empty. The loop's other work,
    // what is held for the end of its turn and every connection waiting for its next bytes,
    // goes on only while this loop gives way, so it does after a turn's worth of connections.
    // The closing responses of a turn leave together at its end (close_after_turn): the longer
    // the turn, the more of them each client thread finds at once, and the fewer times it is
    // woken. The only loop takes a long turn, a few milliseconds' work, as a held half-close
    // holds only its connection's record. Where several loops serve one listening socket,
    // turns stay as short as the responses a loop may hold back: long ones had the loops
    // draining the backlog at the same moments, each waiting in turn for the socket's lock.
    const std::size_t accepts_per_turn = spread.loops() == 1 ? 256 : Worker::max_writes_held;
    std::size_t accepted_this_turn = 0;
    for (;;) {
        if (accepted_this_turn == accepts_per_turn) {
            accepted_this_turn = 0;
            // Once for what the turn held, and once more for the closes that leaves behind, so
            // that the turn's connections are closed before the next turn's are taken.
            co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
            co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
        }
        if (const auto until = back_off.paused_until(AcceptBackOff::Clock::now())) {
            timer.expires_at(*until);
            co_await timer.async_wait(use_tuple);
            continue;
        }
        Worker& target = spread.next();
        if (&target == &spread.own()) {
            // Accepted straight into a record of this loop's, so that a connection served where
            // it was accepted costs no new socket and, once the loop is warm, no allocation.
            auto record = connection_record<ConnectionSocket>(
                target, [&] { return ConnectionSocket(target); });
            if (!accept_waiting(acceptor, record->stream, ec, accepted_this_turn)) {
                ec = co_await accept_connection_waiting(acceptor, record->stream);
            }
            if (!ec) {
                back_off.succeeded();
                configure_connection(record->stream);
                serve(std::move(record));
                continue;
            }
        } else {
            ConnectionSocket accepted(target);
            if (!accept_waiting(acceptor, accepted, ec, accepted_this_turn)) {
                // A connection taken while another loop's pause has begun is served all the same.
                ec = co_await accept_connection_waiting(acceptor, accepted);
            }
            if (!ec) {
                back_off.succeeded();
                configure_connection(accepted);
                // Runs on the connection's own thread.
                asio::dispatch(target, [&target, socket = std::move(accepted)]() mutable {
                    serve(target, std::move(socket));
                });
                continue;
            }
        }
        switch (classify_accept_error(ec)) {
        case AcceptFailure::retry_now:
            continue;
        case AcceptFailure::back_off:
            timer.expires_at(back_off.failed(ec, AcceptBackOff::Clock::now()));
            co_await timer.async_wait(use_tuple);
            continue;
        case AcceptFailure::fatal:
            failure = "accept: " + ec.message();
            co_return;
        }
    }
}

// The threads of the loops but the first, which runs on the caller's. However the scope that
// holds them is left, every loop is stopped and its thread waited for before what the loops
// use is gone.
class LoopThreads {
public:
    explicit LoopThreads(std::span<asio::io_context* const> contexts) : contexts_(contexts) {}
    LoopThreads(const LoopThreads&) = delete;
    LoopThreads& operator=(const LoopThreads&) = delete;
    ~LoopThreads() {
        for (asio::io_context* context : contexts_) {
            context->stop();
        }
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    // Runs `context` on a new thread; throws std::system_error where none can be made.
    void start(asio::io_context& context) {
        threads_.emplace_back([&context] {
            auto busy = asio::make_work_guard(context);
            context.run();
        });
    }

private:
    std::span<asio::io_context* const> contexts_;
    std::vector<std::thread> threads_;
};

// The listening sockets for `address` on the loops of `contexts`, or the reason there are none.
std::variant<std::vector<tcp::acceptor>, std::string>
listen_on(std::span<asio::io_context* const> contexts, const std::string& address) {
    const std::string_view port_text = std::string_view(address).substr(address.find(':') + 1);
    const auto port = resolve_port(*contexts.front(), port_text);
    if (const auto* error = std::get_if<std::string>(&port)) {
        return "listen tcp " + address + ": " + *error;
    }
    auto opened = open_listeners(contexts, std::get<unsigned short>(port));
    if (const auto* ec = std::get_if<boost::system::error_code>(&opened)) {
        return "listen tcp " + address + ": " + ec->message();
    }
    return std::get<std::vector<tcp::acceptor>>(std::move(opened));
}

// The sockets `handed` to the process on the loops of `contexts`, or the reason they are not.
std::variant<std::vector<tcp::acceptor>, std::string>
listen_on(std::span<asio::io_context* const> contexts, std::span<const HandedListener> handed) {
    auto adopted = adopt_listeners(contexts, handed);
    if (const auto* ec = std::get_if<boost::system::error_code>(&adopted)) {
        return "handed listening socket: " + ec->message();
    }
    return std::get<std::vector<tcp::acceptor>>(std::move(adopted));
}

// Listens on `address`, or on the sockets `handed` to the process where there are any, and
// serves with `loops` event loops, each on a thread of its own; returns when listening fails
// or an accept loop ends, with the reason.
std::string run_loops(const std::string& address, std::span<const HandedListener> handed,
                      const Handler& handler, unsigned loops) {
    std::deque<Worker> workers;
    std::vector<asio::io_context*> contexts;
    std::vector<Worker*> all;
    for (unsigned i = 0; i < loops; ++i) {
        all.push_back(&workers.emplace_back(handler));
        contexts.push_back(all.back());
    }
    auto listening = handed.empty() ? listen_on(contexts, address) : listen_on(contexts, handed);
    if (const auto* error = std::get_if<std::string>(&listening)) {
        return *error;
    }
    auto& acceptors = std::get<std::vector<tcp::acceptor>>(listening);

    AcceptBackOff back_off(log_line);
    // One listener accepts for every loop; where there are more, each loop has a descriptor of
    // its own for a socket all of them accept from.
    const auto way = acceptors.size() == 1 ? Spread::Way::in_turn : Spread::Way::evenly;
    if (way == Spread::Way::evenly) {
        share_connections(all);
    }
    std::vector<std::string> failures(acceptors.size());
    for (std::size_t i = 0; i < acceptors.size(); ++i) {
        Worker& own = detail::worker_of(acceptors[i]);
        std::string& failure = failures[i];
        asio::co_spawn(own, accept_loop(acceptors[i], Spread(way, own, all), back_off, failure),
                       [&](std::exception_ptr) {
                           if (failure.empty()) {
                               failure = "accept loop ended";
                           }
                           for (asio::io_context* context : contexts) {
                               context->stop();
                           }
                       });
    }
    {
        LoopThreads threads(contexts);
        for (asio::io_context* context : std::span(contexts).subspan(1)) {
            try {
                threads.start(*context);
            } catch (const std::system_error& e) {
                return std::string("event loop thread: ") + e.what();
            }
        }
        contexts.front()->run();
    }
    for (const std::string& failure : failures) {
        if (!failure.empty()) {
            return failure;
        }
    }
    return "accept loop ended";
}

} // namespace

Server::Server(std::string address, Handler handler)
    : address_(std::move(address)), handler_(std::move(handler)) {}

Server::Server(std::vector<HandedListener> handed, Handler handler)
    : handed_(std::move(handed)), handler_(std::move(handler)) {}

std::string Server::listen_and_serve() {
    const DescriptorUse descriptors = descriptor_use();
    const auto loops = event_loops(usable_cpus(), descriptors.limit, descriptors.open);
    if (!loops) {
        return "open file limit " + std::to_string(descriptors.limit.value_or(0)) +
               " is too low: " + std::to_string(descriptors.open) +
               " descriptors are open, and an event loop with one connection needs " +
               std::to_string(descriptors_per_loop + descriptors_per_connection) + " more";
    }
    // A loop or a thread that cannot be made (descriptors, memory or threads run out) ends
    // serving with the reason.
    try {
        return run_loops(address_, handed_, handler_, *loops);
    } catch (const std::exception& e) {
        return e.what();
    }
}

} // namespace http
