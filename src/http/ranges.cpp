#include "http/ranges.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

namespace http {
namespace {

// One range as the client wrote it; for a suffix-range `first` holds the suffix-length.
struct RequestedRange {
    bool suffix = false;
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
};

bool is_ows(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && is_ows(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_ows(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Range units are tokens (RFC 9110 section 5.6.2, 14.1).
bool is_token(std::string_view text) {
    constexpr std::string_view symbols = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               symbols.find(c) != std::string_view::npos;
    });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// 1*DIGIT; a value that does not fit is malformed rather than silently wrapped.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::optional<RequestedRange> parse_requested_range(std::string_view text) {
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    const auto first_text = text.substr(0, dash);
    const auto last_text = text.substr(dash + 1);
    RequestedRange asked;
    if (first_text.empty()) {
        const auto suffix_length = parse_number(last_text);
        if (!suffix_length) {
            return std::nullopt;
        }
        asked.suffix = true;
        asked.first = *suffix_length;
        return asked;
    }
    const auto first = parse_number(first_text);
    if (!first) {
        return std::nullopt;
    }
    asked.first = *first;
    if (!last_text.empty()) {
        asked.last = parse_number(last_text);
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
    if (!equals_ignoring_case(header.substr(0, equals), "bytes")) {
        return {RangeOutcome::whole, {}};
    }

    // The whole list is checked for syntax, but only the first max_ranges ranges are kept,
    // so memory stays bounded however many the header lists.
    std::array<RequestedRange, max_ranges> requested;
    std::size_t count = 0;
    std::string_view rest = header.substr(equals + 1);
    while (true) {
        const auto comma = rest.find(',');
        // RFC 9110 section 5.6.1: empty list elements and OWS around elements are tolerated.
        const auto element = trim_ows(rest.substr(0, comma));
        if (!element.empty()) {
            const auto asked = parse_requested_range(element);
            if (!asked) {
                return {RangeOutcome::invalid, {}};
            }
            if (count < max_ranges) {
                requested[count] = *asked;
            }
            ++count;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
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

MultipartLayout layout_multipart(std::span<const ByteRange> ranges, std::uint64_t size,
                                 std::string_view content_type, std::string_view boundary) {
    MultipartLayout layout;
    layout.parts.reserve(ranges.size());
    for (const ByteRange& range : ranges) {
        std::string head;
        // The CRLF before a delimiter belongs to the delimiter (RFC 2046 section 5.1.1).
        if (!layout.parts.empty()) {
            head += "\r\n";
        }
        head += "--";
        head += boundary;
        head += "\r\n";
        // RFC 9110 section 14.6: a part carries Content-Type only if the whole would.
        if (!content_type.empty()) {
            head += "Content-Type: ";
            head += content_type;
            head += "\r\n";
        }
        head += "Content-Range: ";
        head += content_range(range, size);
        head += "\r\n\r\n";
        layout.content_length += head.size() + range.length;
        layout.parts.push_back({std::move(head), range});
    }
    layout.tail = "\r\n--";
    layout.tail += boundary;
    layout.tail += "--\r\n";
    layout.content_length += layout.tail.size();
    return layout;
}

} // namespace http
