/*
 * Runs tables of conditional request fields against one fixed modification time and checks the
 * verdict for each row. The dates lie on that second and one second to either side, so a
 * comparison off by one changes a result. The first test covers which field takes precedence and
 * how the method matters; the second covers If-Range, whose answer also depends on the current
 * time.
 */
#include "http/conditions.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using http::PreconditionResult;

constexpr http::unix_seconds mtime = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* at = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* before = "Sun, 06 Nov 1994 08:49:36 GMT";
// Written in the older RFC 850 form with a two-digit year, so the rows using it also need that
// form parsed: were it ignored as a bad date, the "later date" row would proceed.
constexpr const char* after = "Sunday, 06-Nov-94 08:49:38 GMT";

TEST(Conditions, EvaluatedInOrder) {
    struct Case {
        http::Preconditions fields;
        bool get_or_head;
        PreconditionResult expected;
        const char* why;
    };
    using R = PreconditionResult;
    // Each row lists If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since in that
    // order, with {} for a field not sent. Rows that set two fields choose values that would give
    // different results alone, so the result shows which one decided.
    const std::vector<Case> cases = {
        {{}, true, R::proceed, "no preconditions"},
        {{"*", {}, {}, {}}, true, R::proceed, "If-Match * matches an existing file"},
        {{"\"abc\"", {}, {}, {}}, true, R::failed, "If-Match with a tag never matches"},
        {{"\"abc\"", after, {}, {}}, true, R::failed, "If-Match wins over If-Unmodified-Since"},
        {{"*", before, {}, {}}, true, R::proceed, "If-Unmodified-Since ignored after If-Match"},
        {{{}, before, {}, {}}, true, R::failed, "modified since the given date"},
        {{{}, at, {}, {}}, true, R::proceed, "not modified since"},
        {{{}, "garbage", {}, {}}, true, R::proceed, "a bad date is ignored"},
        {{{}, {}, "*", {}}, true, R::not_modified, "If-None-Match * on GET"},
        {{{}, {}, "*", {}}, false, R::failed, "If-None-Match * on POST"},
        {{{}, {}, "\"x\"", at}, true, R::proceed, "If-None-Match hides If-Modified-Since"},
        {{{}, {}, {}, at}, true, R::not_modified, "same second"},
        {{{}, {}, {}, after}, true, R::not_modified, "later date"},
        {{{}, {}, {}, "Sun Nov  6 08:49:37 1994"}, true, R::not_modified, "asctime"},
        {{{}, {}, {}, before}, true, R::proceed, "modified after the date"},
        {{{}, {}, {}, at}, false, R::proceed, "If-Modified-Since is for GET and HEAD"},
        {{{}, {}, {}, "yesterday"}, true, R::proceed, "unparsable date ignored"},
        {{{}, before, "*", {}}, true, R::failed, "412 from step 2 precedes 304 from step 3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::evaluate_preconditions(c.fields, c.get_or_head, mtime), c.expected)
            << c.why;
    }
    EXPECT_EQ(http::evaluate_preconditions({{}, {}, {}, at}, true, std::nullopt), R::proceed)
        << "no modification time, nothing to compare";
}

TEST(Conditions, IfRangeMatchesOnlyTheExactDateOnceItsSecondHasPassed) {
    struct Case {
        const char* value;
        std::optional<http::unix_seconds> mtime;
        http::unix_seconds now;
        bool matches;
    };
    // Only the first row matches: the date is equal and the clock is one second past it. Rows at
    // mtime + 10 rule out the clock as the reason, leaving the value's date or form, or the absent
    // modification time, to prevent the match.
    const std::vector<Case> cases = {
        {at, mtime, mtime + 1, true},
        {at, mtime, mtime, false}, // the file may still change within its second
        {at, mtime, mtime - 10, false},
        {after, mtime, mtime + 10, false},
        {before, mtime, mtime + 10, false},
        {"\"etag\"", mtime, mtime + 10, false},
        {"W/\"etag\"", mtime, mtime + 10, false},
        {"nonsense", mtime, mtime + 10, false},
        {at, std::nullopt, mtime + 10, false},
    };
    for (const auto& c : cases) {
        // The message subtracts the constant mtime, not c.mtime, which is empty in the last row.
        EXPECT_EQ(http::if_range_matches(c.value, c.mtime, c.now), c.matches)
            << c.value << " at " << c.now - mtime;
    }
}

} // namespace
