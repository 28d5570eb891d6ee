/*
 * Checks the text of a log line built from a given calendar time, so neither the clock nor the
 * time zone matters.
 */
#include "log.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Log, StampsLocalDateAndTimeAndEndsWithOneNewline) {
    std::tm at{};
    // tm_year counts from 1900 and tm_mon from 0, so month 0 must print as 01.
    at.tm_year = 2026 - 1900;
    at.tm_mon = 0;
    at.tm_mday = 5;
    at.tm_hour = 7;
    at.tm_min = 4;
    at.tm_sec = 9;
    EXPECT_EQ(format_log_line(at, "hello"), "2026/01/05 07:04:09 hello\n");
    EXPECT_EQ(format_log_line(at, "already ended\n"), "2026/01/05 07:04:09 already ended\n");
    EXPECT_EQ(format_log_line(at, ""), "2026/01/05 07:04:09 \n");
}

} // namespace
