#pragma once

#include "http/worker.hpp"

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

// How loops that accept from one listening socket share its connections out. The system wakes
// one waiting loop for each new connection, and the same one while it is idle, so a loop that
// woke first would keep a burst of connections, and a keep-alive crowd for good. A connection
// is served where it was accepted, and moves only once it has been answered and waits for
// another request: one that closes after its response, most new connections, never wakes a
// second loop.

namespace http {

// How many more connections than another loop a loop holds before a connection of its that
// waits for its next request goes to wait there: enough that under an even load connections
// stay where they are, without a loop's wake-up of another.
inline constexpr std::size_t spread_margin = 4;

// Whether a loop holding `own` connections hands a waiting one to a loop holding `other`.
constexpr bool hand_over(std::size_t own, std::size_t other) {
    return own >= other + spread_margin;
}

// Gives `loops`, every loop that accepts from one listening socket, the others to hand their
// waiting connections to.
inline void share_connections(const std::vector<Worker*>& loops) {
    for (std::size_t i = 0; i < loops.size(); ++i) {
        loops[i]->sharing = loops;
        loops[i]->place_in_sharing = i;
    }
}

// The loop a connection of `own`'s that waits for its next request goes to wait on: one picked
// at random among those sharing `own`'s listening socket, where it holds clearly fewer
// connections; nullptr where the connection stays.
inline Worker* lighter_loop(Worker& own) {
    if (own.sharing.size() < 2) {
        return nullptr;
    }
    Worker& other = *own.sharing[own.picker.pick(own.sharing.size(), own.place_in_sharing)];
    return hand_over(own.connections.load(std::memory_order_relaxed),
                     other.connections.load(std::memory_order_relaxed))
               ? &other
               : nullptr;
}

// Which loop serves each connection one accept loop takes.
class Spread {
public:
    enum class Way {
        in_turn, // one listener accepts for every loop: each loop in turn
        evenly,  // the loops accept from one socket, each for itself; connections waiting for
                 // their next request go where fewer are (lighter_loop)
    };

    // `own` is the accepting loop, one of `loops`.
    Spread(Way way, Worker& own, std::vector<Worker*> loops)
        : way_(way), own_(own), loops_(std::move(loops)) {}

    // The accepting loop.
    Worker& own() const { return own_; }

    // How many loops its connections go to, its own among them.
    std::size_t loops() const { return loops_.size(); }

    Worker& next() {
        if (way_ == Way::evenly) {
            return own_;
        }
        Worker& target = *loops_[next_];
        next_ = (next_ + 1) % loops_.size();
        return target;
    }

private:
    Way way_;
    Worker& own_;
    std::vector<Worker*> loops_;
    std::size_t next_ = 0;
};

} // namespace http
