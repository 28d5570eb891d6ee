#pragma once

#include <cstddef>
#include <cstdint>

namespace http {

// Picks another loop at random, one loop's own: comparing with one loop picked at random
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

} // namespace http
