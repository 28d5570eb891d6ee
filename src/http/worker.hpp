#pragma once

// One thread's share of the server: its event loop, the conversations it keeps for its
// connections' busy spells, the records closed connections leave for the next ones, and the
// responses it holds to the end of a loop turn. A connection's life is in connection.hpp.

#include "http/conversation.hpp"
#include "http/loop_picker.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cassert>
#include <cstdint>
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
// A connection finds its worker through its own executor, so that an idle one does not also
// hold a pointer to it.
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
    // The connections this loop holds, read by the loops that accept from the same listening
    // socket to spread their connections.
    std::atomic<std::size_t> connections{0};
    // Counts a connection taken on (+1) or let go (-1), on this loop: the one writer needs no
    // locked instruction.
    void count_connections(int change) {
        connections.store(connections.load(std::memory_order_relaxed) +
                              static_cast<std::size_t>(change),
                          std::memory_order_relaxed);
    }
    // Every loop that accepts from the same listening socket as this one, this one among them,
    // and this one's place there: a connection of this loop's that waits for its next request
    // may wait on another of them (spread.hpp). Empty where one loop accepts for all.
    std::vector<Worker*> sharing;
    std::size_t place_in_sharing = 0;
    LoopPicker picker{reinterpret_cast<std::uintptr_t>(this)};
    // Where tests collect the responses begun on this loop; nowhere in the server.
    std::vector<Answer>* answers = nullptr;
};

} // namespace http
