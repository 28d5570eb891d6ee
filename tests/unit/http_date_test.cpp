#include "http/http_date.hpp"
#include "support/libc_date.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

using http::format_http_date;
using http::parse_http_date;
using http::unix_seconds;

struct DateCase {
    std::string_view text;
    unix_seconds seconds;
};

// IMF-fixdates with their correct weekday, so they must also be what the formatter writes.
const std::vector<DateCase> fixdates = {
    {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
    {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
    {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
    {"Thu, 01 Mar 1900 00:00:00 GMT", -2203891200},
    {"Tue, 29 Feb 1600 06:07:08 GMT", -11670976372},
    {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
    {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},
    {"Fri, 01 Jan 2100 00:00:00 GMT", 4102444800},
    {"Sat, 01 Jan 0000 00:00:00 GMT", -62167219200},
    {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
};

TEST(HttpDate, FormatsAndParsesFixdates) {
    for (const auto& [text, seconds] : fixdates) {
        EXPECT_EQ(format_http_date(seconds), text);
        EXPECT_EQ(parse_http_date(text), seconds) << text;
    }
}

TEST(HttpDate, ClampsToFourDigitYears) {
    EXPECT_EQ(format_http_date(std::numeric_limits<unix_seconds>::max()),
              "Fri, 31 Dec 9999 23:59:59 GMT");
    EXPECT_EQ(format_http_date(253402300800), "Fri, 31 Dec 9999 23:59:59 GMT");
    EXPECT_EQ(format_http_date(std::numeric_limits<unix_seconds>::min()),
              "Sat, 01 Jan 0000 00:00:00 GMT");
    EXPECT_EQ(format_http_date(-62167219201), "Sat, 01 Jan 0000 00:00:00 GMT");
}

TEST(HttpDate, WritesExactlyTheDateLength) {
    char buffer[http::http_date_length + 2];
    std::memset(buffer, '#', sizeof buffer);
    format_http_date(784111777, buffer);
    EXPECT_EQ(std::string_view(buffer, http::http_date_length), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(buffer[http::http_date_length], '#');
    EXPECT_EQ(buffer[http::http_date_length + 1], '#');
}

TEST(HttpDate, RoundTripsAcrossTheWholeRange) {
    // A step that is not a whole number of days or weeks lands on every weekday,
    // time of day and month, including leap days, over the ten thousand years.
    constexpr unix_seconds first = -62167219200;
    constexpr unix_seconds last = 253402300799;
    constexpr unix_seconds step = 86400 * 29 + 3607;
    for (unix_seconds t = first; t <= last; t += step) {
        const std::string text = format_http_date(t);
        ASSERT_EQ(text.size(), http::http_date_length);
        ASSERT_EQ(parse_http_date(text), t) << text;
    }
    EXPECT_EQ(parse_http_date(format_http_date(last)), last);
}

// The C library's calendar is a reference made apart from the formatter's: the two must give
// the same text for every instant they both read, leap days and weekdays among them.
TEST(HttpDate, FormatsAsTheCLibrarysCalendarReadsTheTime) {
    constexpr unix_seconds first = -62167219200;
    constexpr unix_seconds last = 253402300799;
    constexpr unix_seconds step = 86400 * 29 + 3607;
    std::vector<unix_seconds> times = {first, last, -1, 0, 1, 951782400, 951868799, 4107542399};
    for (unix_seconds t = first; t <= last; t += step) {
        times.push_back(t);
    }
    for (const unix_seconds t : times) {
        ASSERT_EQ(format_http_date(t), support::libc_http_date(t)) << t;
    }
}

TEST(HttpDate, ParsesObsoleteForms) {
    const DateCase cases[] = {
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Friday, 31-Dec-99 23:59:59 GMT", 946684799},
        {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
        {"Tuesday, 29-Feb-00 12:00:00 GMT", 951825600},
        {"Tuesday, 31-Dec-69 23:59:59 GMT", 3155759999},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 06 08:49:37 1994", 784111777},
        {"Tue Feb 29 12:00:00 2000", 951825600},
        {"Fri Dec 31 23:59:59 9999", 253402300799},
        // The weekday only has to be a day name; it is not checked against the date.
        {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Friday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sat Nov  6 08:49:37 1994", 784111777},
        // A leap second reads as the second before it.
        {"Wed, 31 Dec 2008 23:59:60 GMT", 1230767999},
        {"Wednesday, 31-Dec-08 23:59:60 GMT", 1230767999},
    };
    for (const auto& [text, seconds] : cases) {
        EXPECT_EQ(parse_http_date(text), seconds) << text;
    }
}

TEST(HttpDate, RejectsMalformedAndImpossibleDates) {
    const std::string_view cases[] = {
        "",
        "Sun, 06 Nov 1994 08:49:37",
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 06 Nov 1994 08:49:37 gmt",
        " Sun, 06 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 GMT ",
        "Sun, 06 Nov 1994 08:49:37 GMTX",
        "Sun,06 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37  GMT",
        "sun, 06 Nov 1994 08:49:37 GMT",
        "Sun, 06 nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 94 08:49:37 GMT",
        "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 8:49:37 GMT",
        "Sun, 06 Nov 19x4 08:49:37 GMT",
        "Sun, 06 Nov +994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08-49-37 GMT",
        "Sunday, 06 Nov 1994 08:49:37 GMT",
        "Sux, 06 Nov 1994 08:49:37 GMT",
        "Sun, 00 Nov 1994 08:49:37 GMT",
        "Thu, 31 Nov 1994 08:49:37 GMT",
        "Thu, 29 Feb 1900 00:00:00 GMT",
        "Wed, 29 Feb 2023 00:00:00 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:00 GMT",
        "Sun, 06 Nov 1994 08:49:61 GMT",
        "Sun, 06 Nov 1994 12:00:60 GMT",
        "Sunday, 06-Nov-94 08:49:37",
        "Sunday, 06-Nov-1994 08:49:37 GMT",
        "Sun, 06-Nov-94 08:49:37 GMT",
        "Sunday, 06 Nov 94 08:49:37 GMT",
        "Sunday,06-Nov-94 08:49:37 GMT",
        "Sunday, 31-Apr-94 08:49:37 GMT",
        "Sun Nov 6 08:49:37 1994",
        "Sun Nov   6 08:49:37 1994",
        "Sun Nov  6 08:49:37 94",
        "Sun Nov  6 08:49:37 1994 GMT",
        "Sun, Nov  6 08:49:37 1994",
        "Sunday Nov  6 08:49:37 1994",
        "Sun Nov 31 08:49:37 1994",
        "1994-11-06T08:49:37Z",
        std::string_view("Sun, 06 Nov 1994 08:49:37 GMT\0", 30),
    };
    for (const std::string_view text : cases) {
        EXPECT_EQ(parse_http_date(text), std::nullopt) << text;
    }
}

TEST(HttpDate, RejectsEveryTruncation) {
    // Each prefix sits in a buffer of exactly its size, so an over-read is visible to
    // a sanitizer rather than landing on a terminator.
    const std::string_view dates[] = {
        "Sun, 06 Nov 1994 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37 GMT",
        "Sun Nov  6 08:49:37 1994",
    };
    for (const std::string_view date : dates) {
        for (std::size_t length = 0; length < date.size(); ++length) {
            const auto buffer = std::make_unique<char[]>(length);
            std::memcpy(buffer.get(), date.data(), length);
            EXPECT_EQ(parse_http_date(std::string_view(buffer.get(), length)), std::nullopt)
                << date.substr(0, length);
        }
    }
}

TEST(HttpDate, TextOfTheLastTimeIsThatTimesText) {
    http::HttpDateText text;
    // The first time asked for is formatted, even the one its storage starts as.
    for (http::unix_seconds t : {0LL, 0LL, 1LL, 784111777LL, 784111777LL, 0LL, -1LL, 253402300799LL,
                                 253402300800LL, 784111777LL}) {
        EXPECT_EQ(text.format(t), http::format_http_date(t)) << t;
        EXPECT_EQ(text.text(), http::format_http_date(t)) << t;
    }
}

} // namespace
