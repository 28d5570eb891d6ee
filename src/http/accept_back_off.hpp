#pragma once

#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// The pause before accepting again after the system ran out of descriptors, buffers or
// memory. There is one for the whole server, whichever thread's loop meets a failure: while
// it lasts no loop starts another accept, and it doubles from 5ms up to 1s, and is logged,
// once per failure met after it has run out, as with a single loop. Safe to use from every
// thread.
class AcceptBackOff {
public:
    using Clock = std::chrono::steady_clock;

    // `log` writes one diagnostic line.
    explicit AcceptBackOff(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

    // When accepting may go on after the failure `ec` met at `now`: the end of the pause under
    // way, or of a new one twice as long as the last.
    Clock::time_point failed(const boost::system::error_code& ec, Clock::time_point now);

    // The end of the pause under way at `now`, if one is.
    std::optional<Clock::time_point> paused_until(Clock::time_point now);

    // An accept went through: the next failure pauses for 5ms again.
    void succeeded();

private:
    std::function<void(const std::string&)> log_;
    std::mutex mutex_;
    std::atomic<bool> paused_{false}; // read without the lock on every accepted connection
    std::chrono::milliseconds pause_{0};
    Clock::time_point resume_at_{};
};

// Formats a pause as its whole milliseconds ("5ms") or, from a second on, seconds ("1s").
std::string format_pause(std::chrono::milliseconds pause);

} // namespace http
