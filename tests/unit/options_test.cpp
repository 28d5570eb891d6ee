/*
 * Checks command-line parsing through the variant that parse_options returns, which holds a port,
 * a request for help or an error. One table gives the arguments and the expected alternative,
 * fixing how flags may be spelled and where parsing stops. A second test fixes the usage text to
 * the last character.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The test looks at help first, then at error, so port counts only in rows where neither is set.
struct Case {
    std::vector<std::string_view> args;
    std::string port;  // expected port when the arguments parse
    std::string error; // expected first error line, or empty
    bool help = false;
};

TEST(Options, ParsesTheCommandLine) {
    // Parsing ends at the first argument that is not a flag, "-" included, or after "--": the
    // unknown -x behind "extra" is therefore no error. A flag without "=" takes the next argument
    // even if that begins with a dash, which makes "-1" a port.
    const std::vector<Case> cases = {
        {{}, "8888", ""},
        {{"-port=9000"}, "9000", ""},
        {{"-port", "9000"}, "9000", ""},
        {{"--port=9000"}, "9000", ""},
        {{"--port", "9000"}, "9000", ""},
        {{"-port", "-1"}, "-1", ""},
        {{"-port="}, "", ""},
        {{"-port=a=b"}, "a=b", ""},
        {{"-port", "1", "-port", "2"}, "2", ""},
        {{"9000"}, "8888", ""},
        {{"-port", "9001", "extra", "-x"}, "9001", ""},
        {{"-", "-x"}, "8888", ""},
        {{"--", "-x"}, "8888", ""},
        {{"-port=1", "--", "-port=2"}, "1", ""},
        {{"-h"}, "", "", true},
        {{"--help"}, "", "", true},
        {{"-port=1", "-help=0"}, "", "", true},
        {{"-x"}, "", "flag provided but not defined: -x"},
        {{"--x=1"}, "", "flag provided but not defined: -x"},
        {{"-Port=1"}, "", "flag provided but not defined: -Port"},
        {{"-port"}, "", "flag needs an argument: -port"},
        {{"---port"}, "", "bad flag syntax: ---port"},
        {{"-=1"}, "", "bad flag syntax: -=1"},
        {{"--=1"}, "", "bad flag syntax: --=1"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (auto a : c.args) {
            label += std::string(a) + " ";
        }
        auto parsed = parse_options(c.args);
        if (c.help) {
            EXPECT_TRUE(std::holds_alternative<HelpRequested>(parsed)) << label;
        } else if (!c.error.empty()) {
            // std::get throws on the wrong alternative, so the check before it has to end the
            // test.
            ASSERT_TRUE(std::holds_alternative<OptionError>(parsed)) << label;
            EXPECT_EQ(std::get<OptionError>(parsed).message, c.error) << label;
        } else {
            ASSERT_TRUE(std::holds_alternative<PortOption>(parsed)) << label;
            EXPECT_EQ(std::get<PortOption>(parsed).port, c.port) << label;
        }
    }
}

TEST(Options, UsageTextIsExact) {
    EXPECT_EQ(usage_text("C:\\bin\\server.exe"),
              "Usage of C:\\bin\\server.exe:\n"
              "  -port string\n"
              "    \tPort to run the web server on (default \"8888\")\n");
}

} // namespace
