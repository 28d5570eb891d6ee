#pragma once

// One thread's share of the server: its event loop, the connections on it, the conversations
// it keeps for their busy spells, and the responses it holds to the end of a loop turn. The
// connection code is written against any stream that the pumps take and that can also read
// into a buffer of its own and half-close, so tests and fuzzing run it as the server does.

#include "http/conversation.hpp"
#include "http/pump.hpp"
#include "platform/accepting.hpp"
#include "platform/closing.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

#include <array>
#include <cassert>
#include <exception>
#include <memory>
#include <vector>

namespace http {

// Conversations kept for the next busy spells of a thread's connections, so that once the
// server is warm a request allocates next to nothing. Only that thread touches it.
class ConversationPool {
public:
    std::unique_ptr<Conversation> take() {
        if (free_.empty()) {
            return std::make_unique<Conversation>();
        }
        auto conversation = std::move(free_.back());
        free_.pop_back();
        return conversation;
    }

    void give(std::unique_ptr<Conversation> conversation) {
        if (free_.size() < max_kept) {
            conversation->trim();
            free_.push_back(std::move(conversation));
        }
    }

private:
    // Enough for the connections one thread has in flight at once under heavy load; more than
    // that are freed, so a burst does not stay resident.
    static constexpr std::size_t max_kept = 256;
    std::vector<std::unique_ptr<Conversation>> free_;
};

// Records of connections that have closed, kept for the next ones the thread takes on, so
// that a new connection neither allocates its record nor builds its socket anew (building one
// looks the loop's socket service up under a lock). A thread's connections are all of one kind
// of stream; only that thread touches its records.
class SpareConnections {
public:
    SpareConnections() = default;
    SpareConnections(const SpareConnections&) = delete;
    SpareConnections& operator=(const SpareConnections&) = delete;
    ~SpareConnections() {
        for (void* record : records_) {
            destroy_(record);
        }
    }

    // A spare record, or nullptr when there is none.
    template <class Record> Record* take() {
        if (records_.empty()) {
            return nullptr;
        }
        assert(destroy_ == &destroy<Record>);
        Record* record = static_cast<Record*>(records_.back());
        records_.pop_back();
        return record;
    }

    // Keeps `record`, whose stream is closed; false when enough are kept already, and the
    // caller frees it.
    template <class Record> bool give(Record* record) {
        if (records_.size() == max_kept) {
            return false;
        }
        assert(destroy_ == nullptr || destroy_ == &destroy<Record>);
        if (records_.capacity() == 0) {
            records_.reserve(max_kept);
        }
        destroy_ = &destroy<Record>;
        records_.push_back(record);
        return true;
    }

private:
    template <class Record> static void destroy(void* record) {
        delete static_cast<Record*>(record);
    }

    // As many as the conversations kept: a burst of new connections past that is not kept.
    static constexpr std::size_t max_kept = 256;
    std::vector<void*> records_;
    void (*destroy_)(void*) = nullptr;
};

// A thread's event loop and what its connections share. Every operation on a connection is
// started on the loop that owns it, so the loop's reactor needs no locks around descriptors.
// A connection finds its worker through its own executor (worker_of), so that an idle one
// does not also hold a pointer to it.
struct Worker : boost::asio::io_context {
    explicit Worker(const Handler& handler)
        : boost::asio::io_context(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO), handler(handler) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    // The connections still waiting are dropped while the spare records they go back to, and
    // the pool, still exist.
    ~Worker() { shutdown(); }

    const Handler& handler;
    ConversationPool pool;
    SpareConnections spare_connections;
    // Responses held back to leave together at the end of the loop's turn. Past a few, a
    // response leaves at once: each one held keeps a conversation busy, and enough of them
    // already spare the client its wake-ups.
    std::size_t writes_held = 0;
    static constexpr std::size_t max_writes_held = 16;
    // Where tests collect the responses begun on this loop; nowhere in the server.
    std::vector<Answer>* answers = nullptr;
};

namespace detail {

// Most requests are a few dozen to a few hundred bytes; a longer one is read on directly.
// 112 bytes take the requests of the common command-line clients and load generators whole,
// and keep an idle connection's record within 160 bytes of heap.
inline constexpr std::size_t first_read_bytes = 112;

// An accepted connection. Between requests it is only this and a pending read into
// `first_bytes`: no coroutine frame, conversation or parser is held. The read is one the
// event loop performs itself when the client's bytes arrive, so going idle costs no system
// call (a readiness wait re-arms the descriptor every time) and a request that fits lands
// in the same call that learns of it.
template <class Stream> struct Connection {
    Stream stream;
    std::array<char, first_read_bytes> first_bytes;
};

// The worker whose loop `stream` was opened on; serve() checks that this is the one serving it.
template <class Stream> Worker& worker_of(Stream& stream) {
    return static_cast<Worker&>(stream.get_executor().context());
}

// Owns a connection's record: letting go of it closes the connection and keeps the record for
// the next connection on the same loop.
struct CloseConnection {
    template <class Stream> void operator()(Connection<Stream>* connection) const {
        boost::system::error_code ignored;
        connection->stream.close(ignored);
        if (!worker_of(connection->stream).spare_connections.give(connection)) {
            delete connection;
        }
    }
};

template <class Stream> using ConnectionPtr = std::unique_ptr<Connection<Stream>, CloseConnection>;

template <class Stream> void serve_arrived(ConnectionPtr<Stream> connection, std::size_t arrived);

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
    c.stream.async_read_some(
        boost::asio::buffer(c.first_bytes),
        [connection = std::move(connection)](boost::system::error_code ec, std::size_t) mutable {
            std::array<char, 16 * 1024> sink;
            while (!ec) {
                connection->stream.read_some(boost::asio::buffer(sink), ec);
            }
            if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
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

// What becomes of a connection once its busy spell has ended as `end` says. After a closing
// response the connection lingers only while closing could destroy that response.
template <class Stream>
void end_spell(ConnectionPtr<Stream> connection, std::unique_ptr<Conversation> conversation,
               Step end) {
    worker_of(connection->stream).pool.give(std::move(conversation));
    switch (end) {
    case Step::idle:
        return wait_for_request(std::move(connection));
    case Step::drain: {
        if (!close_could_reset(connection->stream)) {
            return;
        }
        boost::system::error_code ignored;
        connection->stream.shutdown(boost::asio::socket_base::shutdown_send, ignored);
        return keep_draining(std::move(connection));
    }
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
    auto executor = connection->stream.get_executor();
    boost::asio::co_spawn(executor, serve_waiting(std::move(connection), std::move(conversation)),
                          boost::asio::detached);
}

// Answers the request whose first bytes have arrived. A response ready at once in one write is
// written after the other connections that became readable with this one have had their turn:
// the client then finds their responses together, rather than being woken for each in turn. A
// larger one starts at once, as holding it back would only delay its first bytes.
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
    if (step != Step::write || !conversation->output_is_whole_response() ||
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
    ConnectionRecord<Stream> record(worker.spare_connections.take<detail::Connection<Stream>>());
    if (!record) {
        record.reset(new detail::Connection<Stream>{make_closed(), {}});
    }
    return record;
}

// Serves the requests on the connection open in `record`, on the loop of the worker the record
// came from, until the connection closes. The stream must be non-blocking.
template <class Stream> void serve(ConnectionRecord<Stream> record) {
    detail::wait_for_request(std::move(record));
}

// Serves the requests on `stream`, a connection accepted for `worker`, on the worker's loop,
// until the connection closes. The stream must be non-blocking.
template <class Stream> void serve([[maybe_unused]] Worker& worker, Stream stream) {
    assert(&detail::worker_of(stream) == &worker);
    ConnectionRecord<Stream> record(worker.spare_connections.take<detail::Connection<Stream>>());
    if (record) {
        record->stream = std::move(stream);
    } else {
        record.reset(new detail::Connection<Stream>{std::move(stream), {}});
    }
    serve(std::move(record));
}

} // namespace http
