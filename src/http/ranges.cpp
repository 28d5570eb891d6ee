#include "http/ranges.hpp"
#include "http/syntax.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>

namespace http {
namespace {

// One range as the client wrote it; for a suffix-range `first` holds the suffix-length.
struct RequestedRange {
    bool suffix = false;
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
};

std::optional<RequestedRange> parse_requested_range(std::string_view text) {
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    const auto first_text = text.substr(0, dash);
    const auto last_text = text.substr(dash + 1);
    RequestedRange asked;
    if (first_text.empty()) {
        const auto suffix_length = parse_decimal<std::uint64_t>(last_text);
        if (!suffix_length) {
            return std::nullopt;
        }
        asked.suffix = true;
        asked.first = *suffix_length;
        return asked;
    }
    const auto first = parse_decimal<std::uint64_t>(first_text);
    if (!first) {
        return std::nullopt;
    }
    asked.first = *first;
    if (!last_text.empty()) {
        asked.last = parse_decimal<std::uint64_t>(last_text);
        // RFC 9110 section 14.1.1: a last-pos below first-pos makes the range invalid.
        if (!asked.last || *asked.last < asked.first) {
            return std::nullopt;
        }
    }
    return asked;
}

} // namespace

RangeSelection select_ranges(std::string_view header, std::uint64_t size) {
    const auto equals = header.find('=');
    if (equals == std::string_view::npos || !is_token(header.substr(0, equals))) {
        return {RangeOutcome::invalid, {}};
    }
    // RFC 9110 section 14.2: a range unit the server does not understand is ignored.
    if (!iequals(header.substr(0, equals), "bytes")) {
        return {RangeOutcome::whole, {}};
    }

    // The whole list is checked for syntax, but only the first max_ranges ranges are kept,
    // so memory stays bounded however many the header lists.
    std::array<RequestedRange, max_ranges> requested;
    std::size_t count = 0;
    bool malformed = false;
    for_each_list_element(header.substr(equals + 1), [&](std::string_view element) {
        const auto asked = parse_requested_range(element);
        malformed |= !asked;
        if (asked && count < max_ranges) {
            requested[count] = *asked;
        }
        ++count;
    });
    if (malformed) {
        return {RangeOutcome::invalid, {}};
    }
    if (count == 0) {
        return {RangeOutcome::invalid, {}};
    }
    if (count > max_ranges) {
        return {RangeOutcome::whole, {}};
    }

    RangeSelection selection{RangeOutcome::partial, {}};
    bool wants_empty_suffix = false;
    std::uint64_t total = 0;
    for (const RequestedRange& asked : std::span(requested).first(count)) {
        ByteRange range;
        if (asked.suffix) {
            if (asked.first == 0) {
                continue;
            }
            if (size == 0) {
                wants_empty_suffix = true;
                continue;
            }
            range.length = std::min(asked.first, size);
            range.first = size - range.length;
        } else {
            if (asked.first >= size) {
                continue;
            }
            const std::uint64_t last = std::min(asked.last.value_or(size - 1), size - 1);
            range.first = asked.first;
            range.length = last - asked.first + 1;
        }
        // Overlapping ranges could make the response larger than the file (RFC 9110
        // section 14.2); comparing against what is left of `size` cannot overflow.
        if (range.length > size - total) {
            return {RangeOutcome::whole, {}};
        }
        total += range.length;
        selection.ranges.push_back(range);
    }
    if (selection.ranges.empty()) {
        // RFC 9110 section 14.1.1: a non-zero suffix-range is satisfiable on an empty
        // representation, but no 206 can carry zero bytes, so the empty whole is sent.
        return {wants_empty_suffix ? RangeOutcome::whole : RangeOutcome::unsatisfiable, {}};
    }
    return selection;
}

std::string content_range(ByteRange range, std::uint64_t size) {
    return "bytes " + std::to_string(range.first) + "-" +
           std::to_string(range.first + range.length - 1) + "/" + std::to_string(size);
}

} // namespace http
