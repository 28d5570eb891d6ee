#include "http/conditions.hpp"
#include "http/syntax.hpp"

namespace http {

PreconditionResult evaluate_preconditions(const Preconditions& fields, bool get_or_head,
                                          std::optional<unix_seconds> mtime) {
    // Step 1: only "*" can match, as no entity tag is ever issued.
    if (fields.if_match) {
        if (trim_ows(*fields.if_match) != "*") {
            return PreconditionResult::failed;
        }
    } else if (fields.if_unmodified_since && mtime) {
        // Step 2: an invalid date is ignored (RFC 9110 section 13.1.4).
        if (auto since = parse_http_date(trim_ows(*fields.if_unmodified_since));
            since && *mtime > *since) {
            return PreconditionResult::failed;
        }
    }
    // Step 3: "*" matches the existing file; a list of tags never does.
    if (fields.if_none_match) {
        if (trim_ows(*fields.if_none_match) == "*") {
            return get_or_head ? PreconditionResult::not_modified : PreconditionResult::failed;
        }
        return PreconditionResult::proceed;
    }
    // Step 4: If-Modified-Since is for GET and HEAD only.
    if (get_or_head && fields.if_modified_since && mtime) {
        if (auto since = parse_http_date(trim_ows(*fields.if_modified_since));
            since && *mtime <= *since) {
            return PreconditionResult::not_modified;
        }
    }
    return PreconditionResult::proceed;
}

bool if_range_matches(std::string_view value, std::optional<unix_seconds> mtime, unix_seconds now) {
    value = trim_ows(value);
    if (!mtime || *mtime >= now || value.starts_with('"') || value.starts_with("W/")) {
        return false;
    }
    auto date = parse_http_date(value);
    return date && *date == *mtime;
}

} // namespace http
