#pragma once

#include <cstdint>
#include <optional>

namespace http {

// What each event loop holds open for as long as the server runs: its poller, its wake-up
// event, its timer and its listening socket.
inline constexpr std::uint64_t descriptors_per_loop = 4;

// What a connection holds while it is served: its socket and the page it has open.
inline constexpr std::uint64_t descriptors_per_connection = 2;

// The loops together hold at most this part of the descriptors left at start-up, so that the
// rest stay for connections and page opens: one in eight.
inline constexpr std::uint64_t loop_share_divisor = 8;

// The event loops to start for `cpus` usable CPUs, with `open` descriptors held already under
// a limit of `limit` (none: no limit): one per CPU, as long as the loops stay within their
// share of what is left, and at least one. Nothing when what is left cannot hold one loop and
// one connection.
std::optional<unsigned> event_loops(unsigned cpus, std::optional<std::uint64_t> limit,
                                    std::uint64_t open);

} // namespace http
