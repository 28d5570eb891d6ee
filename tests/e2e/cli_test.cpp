// The command line, the start line and the fatal lines, as an operator sees them.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

using e2e::run_to_exit;
using e2e::ServerBinary;
using e2e::TempDir;

// Runs the server binary with chosen arguments and checks its exit status and which stream carries
// each message. Help exits 0 and a command line that does not parse exits 2, both with usage on
// stderr and nothing on stdout; a port that parses as an option but cannot be listened on exits 1.
// The text below is matched as an ending where the usage line before it may name the program
// differently.
const std::string usage_tail =
    "  -port string\n    \tPort to run the web server on (default \"8888\")\n";

struct BadCommandLine {
    // Must hold at least one argument, since args[0] labels the failures.
    std::vector<std::string> args;
    std::string first_line;
};

TEST(CommandLine, HelpPrintsUsageAndExitsZero) {
    TempDir dir;
    auto binary = ServerBinary::install_into(dir.path());
    for (std::string flag : {"-h", "-help", "--h", "--help"}) {
        auto result = run_to_exit(binary, {flag}, dir.path(), std::chrono::seconds(30), "./server");
        EXPECT_EQ(result.status, 0) << flag;
        EXPECT_EQ(result.out, "") << flag;
        if (binary.launcher.empty()) {
            EXPECT_EQ(result.err, "Usage of ./server:\n" + usage_tail) << flag;
        } else {
            EXPECT_TRUE(result.err.ends_with(usage_tail)) << flag;
        }
    }
}

TEST(CommandLine, BadOptionsPrintTheErrorThenUsageAndExitTwo) {
    TempDir dir;
    auto binary = ServerBinary::install_into(dir.path());
    // The message names the option with one dash and without its value, so --verbose=1 is reported
    // as -verbose, while a syntax error repeats the argument whole.
    const std::vector<BadCommandLine> cases = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--verbose=1"}, "flag provided but not defined: -verbose"},
        {{"-port"}, "flag needs an argument: -port"},
        {{"--port"}, "flag needs an argument: -port"},
        {{"---port=1"}, "bad flag syntax: ---port=1"},
        {{"-=1"}, "bad flag syntax: -=1"},
    };
    for (const auto& c : cases) {
        auto result = run_to_exit(binary, c.args, dir.path());
        EXPECT_EQ(result.status, 2) << c.args[0];
        EXPECT_EQ(result.out, "") << c.args[0];
        EXPECT_TRUE(result.err.starts_with(c.first_line + "\nUsage of ")) << result.err;
        EXPECT_TRUE(result.err.ends_with(usage_tail)) << result.err;
    }
}

TEST(CommandLine, UnusablePortsPrintTheStartLineThenAFatalLine) {
    TempDir dir;
    auto binary = ServerBinary::install_into(dir.path());
    // Matched against all of stderr, and the dot stops at a newline, so exactly one line may
    // appear there.
    const std::regex fatal(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Ошибка запуска сервера: .+\n)");
    // Not a number, above 65535, negative, and too large for 64 bits; the start line still repeats
    // each as typed.
    for (std::string port : {"abc", "70000", "-1", "99999999999999999999"}) {
        auto result = run_to_exit(binary, {"-port", port}, dir.path());
        EXPECT_EQ(result.status, 1) << port;
        EXPECT_EQ(result.out, "Сервер запущен на порту " + port + ". Ожидание подключений...\n");
        EXPECT_TRUE(std::regex_match(result.err, fatal)) << result.err;
    }
}

TEST(CommandLine, PortInUseIsFatal) {
    // Stays alive to the end of the test, keeping the port occupied while the second server tries
    // it.
    e2e::Fixture first;
    ASSERT_TRUE(first.start());
    auto result =
        run_to_exit(first.binary, {"--port=" + std::to_string(first.port)}, first.dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(" Ошибка запуска сервера: "), std::string::npos) << result.err;
}

} // namespace
