/*
 * Spaces out accepts after failures: failed starts or joins a pause, paused_until reports it and
 * succeeded resets the doubling. The mutex guards the pause and its end, while the atomic flag
 * spares the usual case the lock.
 */
#include "http/accept_back_off.hpp"

#include <algorithm>

namespace http {

using namespace std::chrono_literals;

AcceptBackOff::Clock::time_point AcceptBackOff::failed(const boost::system::error_code& ec,
                                                       Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    if (now < resume_at_) {
        return resume_at_; // another loop met the same shortage and is pausing already
    }
    // Successive failures pause for 5, 10, 20 and so on to 640ms, then 1s, as 1280ms is capped.
    pause_ = std::min<std::chrono::milliseconds>(pause_ == 0ms ? 5ms : pause_ * 2, 1s);
    resume_at_ = now + pause_;
    paused_ = true;
    log_("http: Accept error: accept: " + ec.message() + "; retrying in " + format_pause(pause_));
    return resume_at_;
}

std::optional<AcceptBackOff::Clock::time_point> AcceptBackOff::paused_until(Clock::time_point now) {
    // Relaxed order is enough, as resume_at_ is only read under the lock.
    if (!paused_.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    const std::lock_guard lock(mutex_);
    if (now < resume_at_) {
        return resume_at_;
    }
    return std::nullopt;
}

void AcceptBackOff::succeeded() {
    if (paused_.load(std::memory_order_relaxed)) {
        const std::lock_guard lock(mutex_);
        pause_ = 0ms;
        paused_ = false;
    }
}

std::string format_pause(std::chrono::milliseconds pause) {
    // Only whole seconds are shortened: 1500ms stays "1500ms".
    if (pause >= 1s && pause % 1s == 0ms) {
        return std::to_string(pause / 1s) + "s";
    }
    return std::to_string(pause.count()) + "ms";
}

} // namespace http
