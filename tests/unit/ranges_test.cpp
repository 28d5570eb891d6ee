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

constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();

struct SelectCase {
    std::string_view header;
    std::uint64_t size;
    RangeOutcome outcome;
    std::vector<ByteRange> ranges;
};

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
        EXPECT_STREQ(name(selection.outcome), name(c.outcome))
            << '"' << c.header << "\" size " << c.size;
        EXPECT_EQ(selection.ranges, c.ranges) << '"' << c.header << "\" size " << c.size;
    }
}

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
    const auto at_limit = select_ranges(single_byte_ranges(http::max_ranges), 100);
    ASSERT_EQ(at_limit.outcome, RangeOutcome::partial);
    ASSERT_EQ(at_limit.ranges.size(), http::max_ranges);
    EXPECT_EQ(at_limit.ranges.back(), (ByteRange{http::max_ranges - 1, 1}));

    EXPECT_EQ(select_ranges(single_byte_ranges(http::max_ranges + 1), 100).outcome,
              RangeOutcome::whole);
}

TEST(Ranges, ChecksTheWholeOfAHugeHeader) {
    const std::string header = single_byte_ranges(20000);
    const auto many = select_ranges(header, 1'000'000);
    EXPECT_EQ(many.outcome, RangeOutcome::whole);
    EXPECT_TRUE(many.ranges.empty());
    EXPECT_EQ(select_ranges(header + ",x", 1'000'000).outcome, RangeOutcome::invalid);
}

TEST(Ranges, FormatsContentRange) {
    EXPECT_EQ(http::content_range({0, 10}, 100), "bytes 0-9/100");
    EXPECT_EQ(http::content_range({99, 1}, 100), "bytes 99-99/100");
    EXPECT_EQ(http::content_range({0, u64_max}, u64_max),
              "bytes 0-18446744073709551614/18446744073709551615");
}

struct ParsedPart {
    std::string content_type;
    std::string content_range;
    std::string body;
};

// Reads a multipart/byteranges body back, failing the test on anything out of place.
std::vector<ParsedPart> parse_multipart(std::string_view body, std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    std::vector<ParsedPart> parts;
    EXPECT_TRUE(body.starts_with(delimiter + "\r\n"));
    body.remove_prefix(std::min(body.size(), delimiter.size() + 2));
    while (true) {
        const auto head_end = body.find("\r\n\r\n");
        if (head_end == std::string_view::npos) {
            ADD_FAILURE() << "part without an empty line after its headers";
            return parts;
        }
        ParsedPart part;
        std::string_view head = body.substr(0, head_end + 2);
        while (!head.empty()) {
            const auto line_end = head.find("\r\n");
            const auto line = head.substr(0, line_end);
            head.remove_prefix(line_end + 2);
            if (line.starts_with("Content-Type: ")) {
                part.content_type = line.substr(14);
            } else if (line.starts_with("Content-Range: ")) {
                part.content_range = line.substr(15);
            } else {
                ADD_FAILURE() << "unexpected header line: " << line;
            }
        }
        body.remove_prefix(head_end + 4);
        const auto next = body.find("\r\n" + delimiter);
        if (next == std::string_view::npos) {
            ADD_FAILURE() << "part without a closing delimiter";
            return parts;
        }
        part.body = body.substr(0, next);
        parts.push_back(part);
        body.remove_prefix(next + 2 + delimiter.size());
        if (body == "--\r\n") {
            return parts;
        }
        EXPECT_TRUE(body.starts_with("\r\n")) << "delimiter followed by garbage";
        body.remove_prefix(std::min<std::size_t>(body.size(), 2));
    }
}

TEST(Ranges, LaysOutAMultipartBodyThatParsesBack) {
    std::string file;
    for (int i = 0; i < 100; ++i) {
        file += static_cast<char>('a' + i % 26);
    }
    const std::vector<ByteRange> ranges = {{90, 10}, {0, 10}, {40, 1}};
    const std::string boundary = "3d6b6a416f9b5";

    for (const std::string content_type : {"text/html; charset=utf-8", ""}) {
        const auto layout = http::layout_multipart(ranges, file.size(), content_type, boundary);
        ASSERT_EQ(layout.parts.size(), ranges.size());
        std::string body;
        for (const auto& part : layout.parts) {
            body += part.head;
            body += file.substr(part.range.first, part.range.length);
        }
        body += layout.tail;
        EXPECT_EQ(layout.content_length, body.size());

        const auto parsed = parse_multipart(body, boundary);
        ASSERT_EQ(parsed.size(), 3u);
        const std::string_view expected_ranges[] = {"bytes 90-99/100", "bytes 0-9/100",
                                                    "bytes 40-40/100"};
        const std::string_view expected_bodies[] = {"mnopqrstuv", "abcdefghij", "o"};
        for (std::size_t i = 0; i < parsed.size(); ++i) {
            EXPECT_EQ(parsed[i].content_type, content_type);
            EXPECT_EQ(parsed[i].content_range, expected_ranges[i]);
            EXPECT_EQ(parsed[i].body, expected_bodies[i]);
        }
    }
}

} // namespace
