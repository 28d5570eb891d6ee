/*
 * Bounds the number of event loops by CPUs and by spare descriptors, the smaller winning.
 */
#include "http/loop_budget.hpp"

#include <algorithm>

namespace http {

std::optional<unsigned> event_loops(unsigned cpus, std::optional<std::uint64_t> limit,
                                    std::uint64_t open) {
    const unsigned wanted = std::max(1u, cpus);
    if (!limit) {
        return wanted;
    }
    // Unsigned: plain subtraction would wrap to a huge budget when `open` exceeds the limit.
    const std::uint64_t left = *limit > open ? *limit - open : 0;
    if (left < descriptors_per_loop + descriptors_per_connection) {
        return std::nullopt;
    }
    // 1000 left affords 1000 / 8 / 4 = 31 loops; 6 to 31 left gives 0, which the clamp raises to
    // 1.
    const std::uint64_t affordable = left / loop_share_divisor / descriptors_per_loop;
    return static_cast<unsigned>(std::clamp<std::uint64_t>(affordable, 1, wanted));
}

} // namespace http
