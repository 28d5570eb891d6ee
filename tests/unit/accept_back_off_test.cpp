#include "http/accept_back_off.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using http::AcceptBackOff;

// Two loops that keep meeting the same shortage pause together, and the log reads as with
// one loop: a line per pause, each pause twice the last, up to a second.
TEST(AcceptBackOff, OnePauseForEveryLoopDoublingOncePerPause) {
    std::vector<std::string> lines;
    AcceptBackOff back_off([&](const std::string& line) { lines.push_back(line); });
    const boost::system::error_code ec = boost::asio::error::no_descriptors;
    auto now = AcceptBackOff::Clock::time_point{} + 1h;
    EXPECT_FALSE(back_off.paused_until(now));

    std::vector<std::string> expected;
    for (const char* pause :
         {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"}) {
        const auto resume = back_off.failed(ec, now); // the first loop
        // The second loop, failing a moment later, waits for the same end and logs nothing.
        EXPECT_EQ(back_off.failed(ec, now + 1ms), resume);
        EXPECT_EQ(back_off.paused_until(resume - 1ms), resume);
        EXPECT_FALSE(back_off.paused_until(resume));
        expected.push_back("http: Accept error: accept: " + ec.message() + "; retrying in " +
                           pause);
        now = resume;
    }
    EXPECT_EQ(lines, expected);

    back_off.succeeded();
    EXPECT_EQ(back_off.failed(ec, now) - now, 5ms);
}

TEST(AcceptBackOff, FormatsPausesWithTheirUnit) {
    EXPECT_EQ(http::format_pause(5ms), "5ms");
    EXPECT_EQ(http::format_pause(640ms), "640ms");
    EXPECT_EQ(http::format_pause(1s), "1s");
    EXPECT_EQ(http::format_pause(1500ms), "1500ms");
}

} // namespace
