/*
 * Checks how a Range header and a file size become a list of byte ranges, or a verdict that the
 * whole file, an error for unsatisfiable ranges or an error for bad syntax is due. The table
 * covers clipping, list syntax, overflow and malformed input. Generated headers then cover the
 * limit on the number of ranges and show that syntax is still checked beyond it. The last test
 * turns ranges back into Content-Range text.
 */
#include "http/ranges.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace {

using http::ByteRange;
using http::RangeOutcome;
using http::select_ranges;

// As a file size this exposes sums that wrap: two ranges of 2^64 - 1 bytes add up to 2^64 - 2 in
// 64 bits, which would seem to fit the file.
constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();

// Ranges are offset and length, not first and last byte: "bytes=95-200" of 100 bytes is {95, 5}.
// They are empty for every outcome but partial.
struct SelectCase {
    std::string_view header;
    std::uint64_t size;
    RangeOutcome outcome;
    std::vector<ByteRange> ranges;
};

// Gives the outcome a readable name in failure messages. The "?" is reached only by a value
// outside the enumerators.
const char* name(RangeOutcome outcome) {
    switch (outcome) {
    case RangeOutcome::whole:
        return "whole";
    case RangeOutcome::partial:
        return "partial";
    case RangeOutcome::unsatisfiable:
        return "unsatisfiable";
    case RangeOutcome::invalid:
        return "invalid";
    }
    return "?";
}

TEST(Ranges, SelectsRanges) {
    constexpr auto whole = RangeOutcome::whole;
    constexpr auto partial = RangeOutcome::partial;
    constexpr auto unsatisfiable = RangeOutcome::unsatisfiable;
    constexpr auto invalid = RangeOutcome::invalid;
    // Syntax is judged before size, so "bytes=200-100" is invalid although 200 already lies past
    // the end of 100 bytes. The lengths are added after clipping: 50 + 50 = 100 still fits and is
    // partial, while 60 + 60 = 120 exceeds the file and gives the whole of it. On an empty file
    // "bytes=-5" gives the whole file, but "bytes=0-" is unsatisfiable, as there is no byte 0.
    const SelectCase cases[] = {
        // Single ranges, clipped to the file.
        {"bytes=0-9", 100, partial, {{0, 10}}},
        {"bytes=0-0", 100, partial, {{0, 1}}},
        {"bytes=90-", 100, partial, {{90, 10}}},
        {"bytes=0-", 100, partial, {{0, 100}}},
        {"bytes=95-200", 100, partial, {{95, 5}}},
        {"bytes=99-18446744073709551615", 100, partial, {{99, 1}}},
        {"bytes=-10", 100, partial, {{90, 10}}},
        {"bytes=-100", 100, partial, {{0, 100}}},
        {"bytes=-200", 100, partial, {{0, 100}}},
        {"bytes=007-008", 100, partial, {{7, 2}}},
        // Several ranges stay in request order.
        {"bytes=50-59,0-9", 100, partial, {{50, 10}, {0, 10}}},
        {"bytes=0-0,-1", 100, partial, {{0, 1}, {99, 1}}},
        {"bytes=0-49,50-99", 100, partial, {{0, 50}, {50, 50}}},
        // Unit names are case-insensitive; other units are ignored.
        {"BYTES=0-9", 100, partial, {{0, 10}}},
        {"Bytes=0-9", 100, partial, {{0, 10}}},
        {"items=0-9", 100, whole, {}},
        {"bytesx=0-9", 100, whole, {}},
        {"items=anything, at all", 100, whole, {}},
        // List syntax: OWS around elements and empty elements.
        {"bytes=0-9 , 20-29", 100, partial, {{0, 10}, {20, 10}}},
        {"bytes=\t0-9,\t20-29 ", 100, partial, {{0, 10}, {20, 10}}},
        {"bytes=,0-9,,20-29,", 100, partial, {{0, 10}, {20, 10}}},
        // Unsatisfiable ranges are dropped; with none left the request is unsatisfiable.
        {"bytes=200-300,0-9", 100, partial, {{0, 10}}},
        {"bytes=-0,90-", 100, partial, {{90, 10}}},
        {"bytes=100-", 100, unsatisfiable, {}},
        {"bytes=100-199,-0", 100, unsatisfiable, {}},
        {"bytes=18446744073709551615-", 100, unsatisfiable, {}},
        {"bytes=0-", 0, unsatisfiable, {}},
        {"bytes=0-0,-0", 0, unsatisfiable, {}},
        {"bytes=-5", 0, whole, {}},
        // Ranges that together exceed the file are answered with the whole file.
        {"bytes=0-59,40-99", 100, whole, {}},
        {"bytes=0-,0-", 100, whole, {}},
        {"bytes=-60,0-50", 100, whole, {}},
        {"bytes=0-,0-", u64_max, whole, {}},
        {"bytes=-18446744073709551615,-18446744073709551615", u64_max, whole, {}},
        // Malformed headers.
        {"", 100, invalid, {}},
        {"bytes", 100, invalid, {}},
        {"bytes 0-9", 100, invalid, {}},
        {"=0-9", 100, invalid, {}},
        {"by tes=0-9", 100, invalid, {}},
        {"bytes=", 100, invalid, {}},
        {"bytes=, ,", 100, invalid, {}},
        {"bytes==0-9", 100, invalid, {}},
        {"bytes=-", 100, invalid, {}},
        {"bytes=5", 100, invalid, {}},
        {"bytes=a-9", 100, invalid, {}},
        {"bytes=0-a", 100, invalid, {}},
        {"bytes=+1-2", 100, invalid, {}},
        {"bytes=0x10-", 100, invalid, {}},
        {"bytes=0 -9", 100, invalid, {}},
        {"bytes=0-9-", 100, invalid, {}},
        {"bytes=--9", 100, invalid, {}},
        {"bytes=9-0", 100, invalid, {}},
        {"bytes=0-9;20-29", 100, invalid, {}},
        {"bytes=0-9,x", 100, invalid, {}},
        {"bytes=200-100", 100, invalid, {}},
        {"bytes=18446744073709551616-", 100, invalid, {}},
        {"bytes=0-18446744073709551616", 100, invalid, {}},
        {"bytes=-18446744073709551616", 100, invalid, {}},
    };
    for (const auto& c : cases) {
        const auto selection = select_ranges(c.header, c.size);
        // Compared as text: EXPECT_EQ on two const char pointers would compare addresses.
        EXPECT_STREQ(name(selection.outcome), name(c.outcome))
            << '"' << c.header << "\" size " << c.size;
        EXPECT_EQ(selection.ranges, c.ranges) << '"' << c.header << "\" size " << c.size;
    }
}

// Builds a header of count ranges of one byte each, without overlap: 3 gives "bytes=0-0,1-1,2-2".
// Their total is count bytes, so with a file at least that large the size rule stays out of play.
std::string single_byte_ranges(std::size_t count) {
    std::string header = "bytes=";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) {
            header += ',';
        }
        header += std::to_string(i);
        header += '-';
        header += std::to_string(i);
    }
    return header;
}

TEST(Ranges, LimitsTheNumberOfRanges) {
    // The file of 100 bytes holds all these ranges only while max_ranges + 1 is at most 100. With
    // a higher limit the last ones would lie outside it, and the test would no longer measure
    // their number.
    const auto at_limit = select_ranges(single_byte_ranges(http::max_ranges), 100);
    // Both checks must end the test on failure, since back() needs a list that is not empty.
    ASSERT_EQ(at_limit.outcome, RangeOutcome::partial);
    ASSERT_EQ(at_limit.ranges.size(), http::max_ranges);
    EXPECT_EQ(at_limit.ranges.back(), (ByteRange{http::max_ranges - 1, 1}));

    // One range too many is no error: the header is set aside and the whole file is sent.
    EXPECT_EQ(select_ranges(single_byte_ranges(http::max_ranges + 1), 100).outcome,
              RangeOutcome::whole);
}

TEST(Ranges, ChecksTheWholeOfAHugeHeader) {
    const std::string header = single_byte_ranges(20000);
    const auto many = select_ranges(header, 1'000'000);
    EXPECT_EQ(many.outcome, RangeOutcome::whole);
    EXPECT_TRUE(many.ranges.empty());
    // The bad element stands last, long after the limit was passed, so the answer is right only if
    // reading goes on to the end of the header.
    EXPECT_EQ(select_ranges(header + ",x", 1'000'000).outcome, RangeOutcome::invalid);
}

TEST(Ranges, FormatsContentRange) {
    // Content-Range names the last byte inclusively, as offset + length - 1: {0, 10} ends at 9,
    // and {99, 1} begins and ends at 99.
    EXPECT_EQ(http::content_range({0, 10}, 100), "bytes 0-9/100");
    EXPECT_EQ(http::content_range({99, 1}, 100), "bytes 99-99/100");
    EXPECT_EQ(http::content_range({0, u64_max}, u64_max),
              "bytes 0-18446744073709551614/18446744073709551615");
}

} // namespace
