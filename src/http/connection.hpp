#pragma once

// A connection's life on its thread: waiting for a request without holding anything but its
// record, serving it through a conversation, carrying on while the client sends, and its end:
// idle again, a lingering close, or closed. The code is written against any stream that the
// pumps take and that can also read into a buffer of its own and half-close, so tests and
// fuzzing run it as the server does.

#include "http/conversation.hpp"
#include "http/pump.hpp"
#include "http/spread.hpp"
#include "http/worker.hpp"
#include "platform/accepting.hpp"
#include "platform/closing.hpp"
#include "platform/would_block.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

#include <array>
#include <exception>
#include <memory>

namespace http {

namespace detail {

// Most requests are a few dozen to a few hundred bytes; a longer one is read on directly.
// 112 bytes take the requests of the common command-line clients and load generators whole,
// and keep an idle connection's record within 160 bytes of heap.
inline constexpr std::size_t first_read_bytes = 112;

// What a lingering connection reads and discards at a time, on the stack of its loop's thread.
inline constexpr std::size_t drain_chunk = 16 * 1024;

// An accepted connection. Between requests it is only this and a pending read into
// `first_bytes`: no coroutine frame, conversation or parser is held. The read is one the
// event loop performs itself when the client's bytes arrive, so going idle costs no system
// call (a readiness wait re-arms the descriptor every time) and a request that fits lands
// in the same call that learns of it.
template <class Stream> struct Connection {
    Stream stream;
    std::array<char, first_read_bytes> first_bytes;
};

// Whether `stream` was opened on `worker`'s loop.
template <class Stream> bool on_loop_of(const Worker& worker, Stream& stream) {
    const boost::asio::io_context& loop = worker;
    return &stream.get_executor().context() == &loop;
}

// The worker whose loop `stream` was opened on. Only the streams of records are asked, and a
// record is only made, and only takes in a stream, for a worker whose loop the stream is on
// (connection_record and serve check it), so the loop is always a worker's.
template <class Stream> Worker& worker_of(Stream& stream) {
    return static_cast<Worker&>(stream.get_executor().context());
}

// Ends the process where a stream is handed to a worker on whose loop it was not opened: its
// record could not find its worker again.
template <class Stream> void expect_on_loop_of(const Worker& worker, Stream& stream) {
    if (!on_loop_of(worker, stream)) {
        std::terminate();
    }
}

// Owns a connection's record: letting go of it closes the connection and keeps the record for
// the next connection on the same loop.
struct CloseConnection {
    template <class Stream> void operator()(Connection<Stream>* connection) const {
        boost::system::error_code ignored;
        connection->stream.close(ignored);
        Worker& worker = worker_of(connection->stream);
        worker.count_connections(-1);
        if (!worker.spare_connections.give(connection)) {
            delete connection;
        }
    }
};

template <class Stream> using ConnectionPtr = std::unique_ptr<Connection<Stream>, CloseConnection>;

// Owns `connection`, a record of `worker`'s loop or none, counted among the loop's connections.
template <class Stream>
ConnectionPtr<Stream> own_record(Worker& worker, Connection<Stream>* connection) {
    if (connection) {
        worker.count_connections(+1);
    }
    return ConnectionPtr<Stream>(connection);
}

template <class Stream> void serve_arrived(ConnectionPtr<Stream> connection, std::size_t arrived);

// Readies `stream` for its loop's waits, which an accepted socket may not be yet; false where
// the loop cannot take it. Every wait of a connection's starts after this.
template <class Stream> bool can_wait(Stream& stream) {
    if constexpr (requires { make_waitable(stream); }) {
        return make_waitable(stream);
    } else {
        return true;
    }
}

// The stream must be ready for its loop's waits (can_wait).
template <class Stream> void wait_for_request(ConnectionPtr<Stream> connection) {
    Connection<Stream>& c = *connection;
    c.stream.async_read_some(boost::asio::buffer(c.first_bytes),
                             [connection = std::move(connection)](boost::system::error_code ec,
                                                                  std::size_t arrived) mutable {
                                 if (!ec) {
                                     serve_arrived(std::move(connection), arrived);
                                 }
                                 // else the client left or the connection failed, and the
                                 // connection closes
                             });
}

// Reads and discards until the client leaves; the connection holds nothing else meanwhile.
template <class Stream> void keep_draining(ConnectionPtr<Stream> connection) {
    Connection<Stream>& c = *connection;
    if (!can_wait(c.stream)) {
        return;
    }
    c.stream.async_read_some(
        boost::asio::buffer(c.first_bytes),
        [connection = std::move(connection)](boost::system::error_code ec, std::size_t) mutable {
            std::array<char, drain_chunk> sink;
            while (!ec) {
                connection->stream.read_some(boost::asio::buffer(sink), ec);
            }
            if (would_block(ec)) {
                keep_draining(std::move(connection));
            }
        });
}

// Whether closing `stream` at once could destroy what the client has not read yet; a stream
// that is not a socket says so itself.
template <class Stream> bool close_could_reset(Stream& stream) {
    if constexpr (requires { stream.close_could_reset(); }) {
        return stream.close_could_reset();
    } else {
        return ::close_could_reset(stream.native_handle());
    }
}

// Ends a connection whose closing response has been written, its last bytes perhaps held back
// for the half-close (last_write_flags), which sends them and the connection's end in one
// segment. The half-close waits for the end of the loop's turn, with those of the other
// connections answered in it, and the closes wait until those have all gone: the clients find
// their responses together rather than one at a time between the loop's other work, and each
// client thread is woken once for several. Only after the half-close is it asked whether
// closing could still destroy the response; the connection lingers only while it could.
template <class Stream> void close_after_turn(ConnectionPtr<Stream> connection) {
    Worker& worker = worker_of(connection->stream);
    boost::asio::post(worker, [&worker, connection = std::move(connection)]() mutable {
        boost::system::error_code ignored;
        connection->stream.shutdown(boost::asio::socket_base::shutdown_send, ignored);
        boost::asio::post(worker, [connection = std::move(connection)]() mutable {
            if (close_could_reset(connection->stream)) {
                keep_draining(std::move(connection));
            }
        });
    });
}

template <class Stream> bool moved_to(Worker& loop, ConnectionPtr<Stream>& connection);

// What becomes of a connection once its busy spell has ended as `end` says.
template <class Stream>
void end_spell(ConnectionPtr<Stream> connection, std::unique_ptr<Conversation> conversation,
               Step end) {
    Worker& worker = worker_of(connection->stream);
    worker.pool.give(std::move(conversation));
    switch (end) {
    case Step::idle:
        if (Worker* lighter = lighter_loop(worker); lighter && moved_to(*lighter, connection)) {
            return;
        }
        if (!can_wait(connection->stream)) {
            return;
        }
        return wait_for_request(std::move(connection));
    case Step::drain:
        return close_after_turn(std::move(connection));
    default:
        return; // the connection closes
    }
}

template <class Stream>
boost::asio::awaitable<void> serve_waiting(ConnectionPtr<Stream> connection,
                                           std::unique_ptr<Conversation> conversation) {
    const Step end = co_await pump_until_done(connection->stream, *conversation);
    end_spell(std::move(connection), std::move(conversation), end);
}

// Carries the conversation on at once as far as it goes, then in a coroutine that waits.
// A failure inside drops the connection, as a coroutine's failure would.
template <class Stream>
void carry_on(ConnectionPtr<Stream> connection, std::unique_ptr<Conversation> conversation) {
    Step step = Step::close;
    try {
        step = pump(connection->stream, *conversation);
    } catch (const std::exception&) {
        return;
    }
    if (step != Step::read && step != Step::write) {
        return end_spell(std::move(connection), std::move(conversation), step);
    }
    if (!can_wait(connection->stream)) {
        return;
    }
    auto executor = connection->stream.get_executor();
    boost::asio::co_spawn(executor, serve_waiting(std::move(connection), std::move(conversation)),
                          boost::asio::detached);
}

// Answers the request whose first bytes have arrived. A response ready at once in one write is
// written after the other connections that became readable with this one have had their turn:
// the client then finds their responses together, rather than being woken for each in turn. A
// larger one starts at once, as holding it back would only delay its first bytes. So does one
// that ends its connection where its bytes can wait in the system for the half-close, which is
// what waits for the turn's end (close_after_turn), holding no conversation meanwhile.
template <class Stream> void serve_arrived(ConnectionPtr<Stream> connection, std::size_t arrived) {
    Worker& worker = worker_of(connection->stream);
    auto conversation = worker.pool.take();
    Step step = Step::close;
    conversation->record_answers(worker.answers);
    try {
        conversation->begin(worker.handler, {connection->first_bytes.data(), arrived});
        step = conversation->step();
    } catch (const std::exception&) {
        return;
    }
    const bool ends_in_half_close =
        WritesWithFlags<Stream> && last_write_flags != 0 && conversation->output_ends_connection();
    if (step != Step::write || !conversation->output_is_whole_response() || ends_in_half_close ||
        worker.writes_held == Worker::max_writes_held) {
        return carry_on(std::move(connection), std::move(conversation));
    }
    ++worker.writes_held;
    boost::asio::post(worker, [&worker, connection = std::move(connection),
                               conversation = std::move(conversation)]() mutable {
        --worker.writes_held;
        carry_on(std::move(connection), std::move(conversation));
    });
}

} // namespace detail

// A connection's record, its stream and the bytes its first read lands in; letting go of it
// closes the stream and keeps the record for the next connection on the same loop.
template <class Stream> using ConnectionRecord = detail::ConnectionPtr<Stream>;

// A record for a new connection on `worker`'s loop, its stream closed: a spare one where there
// is one, else a new one around `make_closed()`. Accepting straight into a spare record's
// stream is what spares a connection both the allocation and the building of a socket.
template <class Stream, class MakeClosed>
ConnectionRecord<Stream> connection_record(Worker& worker, MakeClosed make_closed) {
    // A spare record comes from a connection on this same loop.
    auto record =
        detail::own_record(worker, worker.spare_connections.take<detail::Connection<Stream>>());
    if (!record) {
        record = detail::own_record(worker, new detail::Connection<Stream>{make_closed(), {}});
        detail::expect_on_loop_of(worker, record->stream);
    }
    return record;
}

// Serves the requests on the connection open in `record`, on the loop of the worker the record
// came from, until the connection closes. The stream must be non-blocking.
template <class Stream> void serve(ConnectionRecord<Stream> record) {
    // A new connection's request has usually arrived by the time it is accepted (clients send
    // it right behind the handshake, and accepting waits its turn in the loop), so it is read at
    // once rather than by the event loop, whose read would reach the request only through one
    // more turn of the loop.
    boost::system::error_code ec;
    const std::size_t arrived =
        record->stream.read_some(boost::asio::buffer(record->first_bytes), ec);
    if (!ec) {
        return detail::serve_arrived(std::move(record), arrived);
    }
    if (would_block(ec)) {
        if (!detail::can_wait(record->stream)) {
            return;
        }
        return detail::wait_for_request(std::move(record));
    }
    // else the client left or the connection failed, and the connection closes
}

// Serves the requests on `stream`, a connection accepted for `worker`, on the worker's loop,
// until the connection closes. The stream must be non-blocking.
template <class Stream> void serve(Worker& worker, Stream stream) {
    detail::expect_on_loop_of(worker, stream);
    auto record =
        detail::own_record(worker, worker.spare_connections.take<detail::Connection<Stream>>());
    if (record) {
        record->stream = std::move(stream);
    } else {
        record = detail::own_record(worker, new detail::Connection<Stream>{std::move(stream), {}});
    }
    serve(std::move(record));
}

namespace detail {

// Moves `connection`, which is to wait for its next request, to `loop`, which serves it from
// then on; false where its stream cannot move, and the connection stays.
template <class Stream> bool moved_to(Worker& loop, ConnectionPtr<Stream>& connection) {
    if constexpr (requires(DetachedConnection d) {
                      detach_connection(connection->stream, d);
                      adopt_connection(std::move(d), connection->stream);
                  }) {
        DetachedConnection detached;
        if (detach_connection(connection->stream, detached)) {
            connection.reset(); // the record stays with this loop, for its next connection
            boost::asio::post(loop, [&loop, detached = std::move(detached)]() mutable {
                auto record = connection_record<Stream>(loop, [&loop] { return Stream(loop); });
                adopt_connection(std::move(detached), record->stream);
                serve(std::move(record));
            });
            return true;
        }
    }
    return false;
}

} // namespace detail

} // namespace http
