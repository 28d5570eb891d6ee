#pragma once

#include "http/worker.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// How loops that accept from one listening socket share its connections out. The system wakes
// one waiting loop for each new connection, and the same one while it is idle, so a loop that
// woke first would keep a burst of connections, and a keep-alive crowd for good.

namespace http {

// How many more connections than another loop an accepting loop holds before it hands a new
// one over: enough that under an even load connections stay where they are accepted, without
// a loop's wake-up of another.
inline constexpr std::size_t spread_margin = 4;

// Whether a loop holding `own` connections hands the one it accepted to a loop holding `other`.
constexpr bool hand_over(std::size_t own, std::size_t other) {
    return own >= other + spread_margin;
}

// Picks another loop at random, one accept loop's own: comparing with one loop picked at random
// spreads connections nearly as evenly as comparing with all, at the cost of one.
class LoopPicker {
public:
    explicit LoopPicker(std::uint64_t seed) : state_(seed | 1) {}

    // An index below `count`, other than `except` (below `count`, which is at least 2).
    std::size_t pick(std::size_t count, std::size_t except) {
        // xorshift64
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        const std::size_t index = static_cast<std::size_t>(state_ % (count - 1));
        return index < except ? index : index + 1;
    }

private:
    std::uint64_t state_;
};

// Which loop serves each connection one accept loop takes.
class Spread {
public:
    enum class Way {
        in_turn, // one listener accepts for every loop: each loop in turn
        evenly,  // the loops accept from one socket: where accepted, unless another holds
                 // clearly fewer connections
    };

    // `own` is the accepting loop, one of `loops`.
    Spread(Way way, Worker& own, std::vector<Worker*> loops)
        : way_(way), own_(own), loops_(std::move(loops)),
          own_index_(static_cast<std::size_t>(std::find(loops_.begin(), loops_.end(), &own) -
                                              loops_.begin())),
          picker_(reinterpret_cast<std::uintptr_t>(&own)) {}

    // The accepting loop.
    Worker& own() const { return own_; }

    // How many loops its connections go to, its own among them.
    std::size_t loops() const { return loops_.size(); }

    Worker& next() {
        switch (way_) {
        case Way::in_turn: {
            Worker& target = *loops_[next_];
            next_ = (next_ + 1) % loops_.size();
            return target;
        }
        case Way::evenly:
            if (loops_.size() > 1) {
                Worker& other = *loops_[picker_.pick(loops_.size(), own_index_)];
                if (hand_over(own_.connections.load(std::memory_order_relaxed),
                              other.connections.load(std::memory_order_relaxed))) {
                    return other;
                }
            }
            return own_;
        }
        return own_;
    }

private:
    Way way_;
    Worker& own_;
    std::vector<Worker*> loops_;
    std::size_t own_index_;
    std::size_t next_ = 0;
    LoopPicker picker_;
};

} // namespace http
