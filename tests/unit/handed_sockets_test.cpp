/*
 * Checks how a process takes over listening sockets handed to it through LISTEN_PID, LISTEN_FDS
 * and LISTEN_FDNAMES. The texts are parsed into nothing, a count with names, or a refusal; a
 * descriptor is then either adopted, giving its local endpoint, or refused with a reason. The
 * parsing test works on plain values and a made-up process id, so it touches neither the
 * environment nor a descriptor. The other two tests use real kernel sockets and the real
 * environment of the test process.
 */
#include "handed_sockets.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using handed_sockets::Count;
using handed_sockets::None;
using handed_sockets::Refusal;

// An unset variable is nullopt, kept apart from one set to empty text: with one socket, unset
// names give no names, while "" gives one empty name.
struct Case {
    std::optional<std::string_view> pid, fds, names;
    // The sockets counted and their names, or the start of the refusal's reason; neither for
    // nothing handed.
    std::optional<int> count;
    std::vector<std::string> names_expected;
    std::string refused;
};

TEST(HandedSockets, ReadsTheVariablesForThisProcessOnly) {
    constexpr long own = 4242;
    // Handed descriptors start at 3, so the count is bounded by 3 + 2147483644 = 2147483647, the
    // largest int; a count one higher is refused.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, ""},
        {std::nullopt, "2", "a:b", std::nullopt, {}, ""},  // no pid: not for anyone
        {"4243", "1", std::nullopt, std::nullopt, {}, ""}, // another process's
        {"4242", std::nullopt, std::nullopt, std::nullopt, {}, ""},
        {"4242", "0", std::nullopt, std::nullopt, {}, ""},
        {"4242", "1", std::nullopt, 1, {}, ""},
        {"4242", "3", "http:https:alt", 3, {"http", "https", "alt"}, ""},
        {"4242", "2", "http", 2, {}, ""}, // names that do not match the count are dropped
        {"4242", "2", "a:b:c", 2, {}, ""},
        {"4242", "2", ":", 2, {"", ""}, ""},
        {"4242", "1", "", 1, {""}, ""},
        {"abc", "1", std::nullopt, std::nullopt, {}, "LISTEN_PID is not a process id: \"abc\""},
        {"", "1", std::nullopt, std::nullopt, {}, "LISTEN_PID is not a process id"},
        {"0", "1", std::nullopt, std::nullopt, {}, "LISTEN_PID is not a process id"},
        {"-4242", "1", std::nullopt, std::nullopt, {}, "LISTEN_PID is not a process id"},
        {" 4242", "1", std::nullopt, std::nullopt, {}, "LISTEN_PID is not a process id"},
        {"4242",
         "x",
         std::nullopt,
         std::nullopt,
         {},
         "LISTEN_FDS is not a count of descriptors: \"x\""},
        {"4242", "-1", std::nullopt, std::nullopt, {}, "LISTEN_FDS is not a count"},
        {"4242", "1 ", std::nullopt, std::nullopt, {}, "LISTEN_FDS is not a count"},
        {"4242", "", std::nullopt, std::nullopt, {}, "LISTEN_FDS is not a count"},
        {"4242", "2147483645", std::nullopt, std::nullopt, {}, "LISTEN_FDS is not a count"},
        {"4242",
         "99999999999999999999",
         std::nullopt,
         std::nullopt,
         {},
         "LISTEN_FDS is not a count"},
        {"4242", "2147483644", std::nullopt, 2147483644, {}, ""}, // the last descriptor an int
                                                                  // holds
        {"4243", "x", std::nullopt, std::nullopt, {}, ""},        // another's, garbage or not
    };
    for (const Case& c : cases) {
        // The pid is settled before the count is looked at: "4243" with the count "x" gives None,
        // while "4242" with the same count is refused.
        const auto parsed = handed_sockets::parse(c.pid, c.fds, c.names, own);
        const std::string label = std::string(c.pid.value_or("(unset)")) + " / " +
                                  std::string(c.fds.value_or("(unset)")) + " / " +
                                  std::string(c.names.value_or("(unset)"));
        if (!c.refused.empty()) {
            const auto* refusal = std::get_if<Refusal>(&parsed);
            ASSERT_NE(refusal, nullptr) << label;
            // rfind from position 0 can match only at the start, so a row may leave out the quoted
            // value that ends the reason.
            EXPECT_EQ(refusal->reason.rfind(c.refused, 0), 0u) << label << ": " << refusal->reason;
        } else if (c.count) {
            const auto* count = std::get_if<Count>(&parsed);
            ASSERT_NE(count, nullptr) << label;
            EXPECT_EQ(count->sockets, *c.count) << label;
            EXPECT_EQ(count->names, c.names_expected) << label;
        } else {
            EXPECT_TRUE(std::holds_alternative<None>(parsed)) << label;
        }
    }
}

// The port stays 0, so the kernel picks a free one and tests running side by side do not collide.
// The caller owns the descriptor and closes it.
int tcp_socket(bool listening) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (listening) {
        ::listen(s, 16);
    }
    return s;
}

TEST(HandedSockets, AdoptsListeningTcpSocketsAndNothingElse) {
    const int listening = tcp_socket(true);
    const int bound = tcp_socket(false);
    const int datagram = ::socket(AF_INET, SOCK_DGRAM, 0);
    // A listening stream socket, so that only its address family is left to refuse it for.
    const int local = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un path{};
    // Binding with the length of the family alone makes Linux choose an abstract name, so no
    // socket file is left behind.
    path.sun_family = AF_UNIX;
    ::bind(local, reinterpret_cast<sockaddr*>(&path), sizeof(sa_family_t)); // autobind
    ::listen(local, 1);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // The lowest free number is handed out next, so a descriptor opened before this one is checked
    // would take its number and change the expected answer.
    const int closed = ::dup(pipe_ends[0]);
    ::close(closed);

    const auto adopted = adopt_listening_socket(listening);
    ASSERT_TRUE(std::holds_alternative<boost::asio::ip::tcp::endpoint>(adopted));
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
    // The kernel chose the port, so the expected value is asked of the socket itself, and turned
    // from network to host byte order.
    EXPECT_EQ(std::get<boost::asio::ip::tcp::endpoint>(adopted).port(), ntohs(address.sin_port));
    EXPECT_EQ(std::get<boost::asio::ip::tcp::endpoint>(adopted).address().to_string(), "127.0.0.1");
    // Kept from any program the server might start.
    EXPECT_TRUE(::fcntl(listening, F_GETFD) & FD_CLOEXEC);

    const std::vector<std::pair<int, std::string>> refused = {
        {bound, "not a listening socket"}, {datagram, "not a stream socket"},
        {local, "not a TCP socket"},       {pipe_ends[0], "not a socket"},
        {closed, "Bad file descriptor"},
    };
    for (const auto& [descriptor, reason] : refused) {
        const auto result = adopt_listening_socket(descriptor);
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << reason;
        EXPECT_EQ(std::get<std::string>(result), reason);
    }
    // Adopting leaves the descriptor open and with the caller. `closed` is not listed, since its
    // number may belong to something else by now.
    for (int descriptor : {listening, bound, datagram, local, pipe_ends[0], pipe_ends[1]}) {
        ::close(descriptor);
    }
}

TEST(HandedSockets, ClearsTheVariablesItReads) {
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_FDNAMES", "web", 1);
    // The texts are compared after the variables are gone, so they have to stay readable without
    // the environment.
    const ListenEnvironment environment = take_listen_environment();
    EXPECT_EQ(environment.pid, std::to_string(::getpid()));
    EXPECT_EQ(environment.fds, "1");
    EXPECT_EQ(environment.names, "web");
    EXPECT_EQ(environment.own_pid, ::getpid());
    // Once removed, they are found neither by a later read nor by a program started from here.
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
}

} // namespace
