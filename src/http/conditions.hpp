#pragma once

#include "http/http_date.hpp"

#include <optional>
#include <string_view>

namespace http {

// The request's precondition fields, each as sent, if any; one sent on several lines is
// their comma-separated list, which is never "*" nor a valid date, as a single value must be.
struct Preconditions {
    std::optional<std::string_view> if_match;
    std::optional<std::string_view> if_unmodified_since;
    std::optional<std::string_view> if_none_match;
    std::optional<std::string_view> if_modified_since;
};

enum class PreconditionResult {
    proceed,      // answer normally
    not_modified, // 304
    failed,       // 412
};

// Evaluates preconditions in the order of RFC 9110 section 13.2.2 for an existing
// representation with no entity tag, whose only validator is its modification time `mtime`
// (absent when unknown), the real one even where an earlier one was announced.
PreconditionResult evaluate_preconditions(const Preconditions& fields, bool get_or_head,
                                          std::optional<unix_seconds> mtime);

// True when an If-Range value lets a Range apply at time `now` (RFC 9110 section 13.1.5): it
// must be an HTTP-date equal to `mtime` and strong, which a time within the current second or
// later is not, as the file may change again within that second (section 8.8.2.2); an entity
// tag never matches, since none is issued.
bool if_range_matches(std::string_view value, std::optional<unix_seconds> mtime, unix_seconds now);

} // namespace http
