#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// A run of bytes of the representation, never empty.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Beyond this many ranges a request is answered with the whole representation,
// so that a crafted Range header cannot multiply the work or the bytes sent.
inline constexpr std::size_t max_ranges = 16;

enum class RangeOutcome {
    whole,         // send the whole representation with 200
    partial,       // send `ranges` with 206
    unsatisfiable, // 416 with "Content-Range: bytes */size"
    invalid,       // 416: the bytes ranges cannot be parsed
};

struct RangeSelection {
    RangeOutcome outcome = RangeOutcome::whole;
    std::vector<ByteRange> ranges; // only for partial: in request order, inside the file
};

// Decides what a Range header value asks of a representation of `size` bytes
// (RFC 9110 section 14.1.2). A unit other than bytes is ignored (whole). Ranges that
// start past the end are dropped; when none is left the request is unsatisfiable.
// More than max_ranges ranges, or satisfiable ranges that add up to more than `size`
// (overlaps), give whole rather than a response larger than the file.
RangeSelection select_ranges(std::string_view header, std::uint64_t size);

// "bytes first-last/size" for Content-Range.
std::string content_range(ByteRange range, std::uint64_t size);

} // namespace http
