// Listening sockets handed to the server at start-up, as a service manager hands them over,
// and restarts under load that refuse nobody while the socket outlives the server.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::string start_line(const std::string& port) {
    return "Сервер запущен на порту " + port + ". Ожидание подключений...\n";
}

// A socket of the test's own, as a service manager opens it: bound on 127.0.0.1 at `port`,
// and listening where `listening`.
int test_socket(std::uint16_t port, bool listening = true, int type = SOCK_STREAM) {
    const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << port;
    if (listening && type == SOCK_STREAM) {
        EXPECT_EQ(::listen(s, 4096), 0);
    }
    return s;
}

struct Closing {
    std::vector<int> descriptors;
    ~Closing() {
        for (int d : descriptors) {
            ::close(d);
        }
    }
};

bool launched_directly(const e2e::ServerBinary& binary) {
    // Wine does not hand POSIX descriptors to a Windows program.
    return binary.launcher.empty();
}

TEST(HandedSocket, ServesOnTheHandedSocketsAndNamesTheirPorts) {
    e2e::Fixture f;
    if (!launched_directly(f.binary)) {
        GTEST_SKIP() << "sockets are handed over on POSIX only";
    }
    e2e::write_file(f.index(), "<p>handed</p>");
    const std::uint16_t first = e2e::free_port();
    std::uint16_t second = e2e::free_port();
    while (second == first || second == f.port) {
        second = e2e::free_port();
    }
    Closing sockets{{test_socket(first), test_socket(second)}};
    const e2e::Handover handover{sockets.descriptors, "web:alt", std::nullopt, std::nullopt};
    e2e::ServerProcess server(f.binary, {"-port", std::to_string(f.port)}, f.dir.path(), &handover);
    ASSERT_TRUE(server.wait_listening(first)) << server.err();
    for (const std::uint16_t port : {first, second}) {
        const auto response = e2e::request(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(response) << port;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "<p>handed</p>");
    }
    // The port of the command line is not the one served, so nothing listens there.
    e2e::Client own(f.port);
    EXPECT_FALSE(own.connected());
    EXPECT_EQ(own.connect_error(), ECONNREFUSED);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.out(), start_line(std::to_string(first) + ", " + std::to_string(second)));
}

TEST(HandedSocket, SocketsMeantForAnotherProcessOrNoneChangeNothing) {
    e2e::Fixture f;
    if (!launched_directly(f.binary)) {
        GTEST_SKIP() << "sockets are handed over on POSIX only";
    }
    const std::uint16_t handed_port = e2e::free_port();
    Closing sockets{{test_socket(handed_port)}};
    for (const auto& [pid, count] :
         std::vector<std::pair<std::string, std::string>>{{"1", "1"}, {"", "0"}}) {
        SCOPED_TRACE("LISTEN_PID=" + pid + " LISTEN_FDS=" + count);
        const e2e::Handover handover{sockets.descriptors, std::nullopt,
                                     pid.empty() ? std::nullopt : std::optional(pid), count};
        e2e::ServerProcess server(f.binary, {"-port", std::to_string(f.port)}, f.dir.path(),
                                  &handover);
        ASSERT_TRUE(server.wait_listening(f.port)) << server.err();
        const auto response = e2e::request(f.port, "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 404);
        EXPECT_EQ(server.out(), start_line(std::to_string(f.port)));
    }
}

TEST(HandedSocket, ADescriptorThatIsNoListeningTcpSocketIsFatal) {
    e2e::TempDir dir;
    const auto binary = e2e::ServerBinary::install_into(dir.path());
    if (!launched_directly(binary)) {
        GTEST_SKIP() << "sockets are handed over on POSIX only";
    }
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const std::uint16_t port = e2e::free_port();
    Closing sockets{{test_socket(port, false), test_socket(e2e::free_port(), false, SOCK_DGRAM),
                     pipe_ends[0], pipe_ends[1], test_socket(e2e::free_port())}};
    struct Case {
        e2e::Handover handover;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{{sockets.descriptors[0]}, std::nullopt, std::nullopt, std::nullopt},
         "handed descriptor 3: not a listening socket"},
        {{{sockets.descriptors[1]}, "udp", std::nullopt, std::nullopt},
         "handed descriptor 3 (udp): not a stream socket"},
        {{{sockets.descriptors[2]}, std::nullopt, std::nullopt, std::nullopt},
         "handed descriptor 3: not a socket"},
        // One socket handed where the count says two.
        {{{sockets.descriptors[4]}, std::nullopt, std::nullopt, "2"},
         "handed descriptor 4: Bad file descriptor"},
        {{{sockets.descriptors[4]}, std::nullopt, "12x", std::nullopt},
         "LISTEN_PID is not a process id: \"12x\""},
        {{{sockets.descriptors[4]}, std::nullopt, std::nullopt, "one"},
         "LISTEN_FDS is not a count of descriptors: \"one\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto result = e2e::run_to_exit(binary, {"-port", std::to_string(port)}, dir.path(),
                                             30s, "", &c.handover);
        EXPECT_EQ(result.status, 1);
        // No start line: there is no port to name.
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("Ошибка запуска сервера: " + c.reason + "\n"), std::string::npos)
            << result.err;
    }
}

// The connections each event loop of process `pid` watches: the sockets in each epoll set but
// the listening one.
std::vector<int> connections_per_loop(int pid) {
    namespace fs = std::filesystem;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<int> loops;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
        if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:[eventpoll]") {
            continue;
        }
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" +
                           entry.path().filename().string());
        int sockets = 0;
        for (std::string word; info >> word;) {
            if (word == "tfd:" && info >> word &&
                fs::read_symlink(fds / word, ec).string().starts_with("socket:")) {
                ++sockets;
            }
        }
        loops.push_back(sockets - 1);
    }
    return loops;
}

// The system wakes the same idle loop for connection after connection on the one socket all
// loops serve, the server's own or a handed one; the loops share the connections out all the
// same, so a keep-alive crowd is served by all.
void expect_spread_over_the_loops(bool handed) {
    e2e::Fixture f;
    if (!launched_directly(f.binary)) {
        GTEST_SKIP() << "sockets are handed over, and the loops' epoll sets read, on POSIX only";
    }
    e2e::write_file(f.index(), "<p>spread</p>");
    const Closing sockets{handed ? std::vector<int>{test_socket(f.port)} : std::vector<int>{}};
    const e2e::Handover handover{sockets.descriptors, std::nullopt, std::nullopt, std::nullopt};
    if (handed) {
        f.process.emplace(f.binary, std::vector<std::string>{}, f.dir.path(), &handover);
    } else {
        ASSERT_TRUE(f.start());
    }
    e2e::ServerProcess& server = *f.process;
    // A handed socket is the test's, so it takes connections before the server runs; a
    // response says the server's loops are all there.
    ASSERT_TRUE(e2e::request(f.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n")) << server.err();
    const std::size_t loops = connections_per_loop(server.pid()).size();
    if (loops < 2) {
        GTEST_SKIP() << "one event loop on this machine";
    }
    // One after another, each answered before the next connects: the pattern that leaves one
    // loop woken every time.
    std::vector<std::unique_ptr<e2e::Client>> clients;
    const std::size_t total = 16 * loops;
    for (std::size_t i = 0; i < total; ++i) {
        auto& client = clients.emplace_back(std::make_unique<e2e::Client>(f.port));
        client->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(client->read_response()) << i;
    }
    std::vector<int> held;
    for (int attempt = 0; attempt < 100; ++attempt) {
        held = connections_per_loop(server.pid());
        if (std::accumulate(held.begin(), held.end(), 0) == static_cast<int>(total)) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(std::accumulate(held.begin(), held.end(), 0), static_cast<int>(total));
    // Every loop serves some, and none holds far more than its share: a loop hands over a
    // connection when another, picked at random, holds a few fewer.
    const int share = static_cast<int>(total / loops);
    EXPECT_GE(*std::min_element(held.begin(), held.end()), 1)
        << "connections per loop: " << ::testing::PrintToString(held);
    EXPECT_LE(*std::max_element(held.begin(), held.end()), 2 * share + 8)
        << "connections per loop: " << ::testing::PrintToString(held);
}

TEST(HandedSocket, ConnectionsAreSpreadOverTheLoops) {
    expect_spread_over_the_loops(true);
}

TEST(OwnSocket, ConnectionsAreSpreadOverTheLoops) {
    expect_spread_over_the_loops(false);
}

// What clients saw across restarts.
struct Tally {
    std::atomic<long> whole{0};
    std::atomic<long> refused{0};
    std::atomic<long> cut{0};
};

// Requests the page over and over until `stop`, each on a new connection (`close`) or on one
// connection kept open until the server cuts it, counting whole responses, refused
// connections and requests cut before their whole response.
void load(std::uint16_t port, bool close, const std::string& page, const std::atomic<bool>& stop,
          Tally& tally) {
    const std::string request = close ? "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                      : "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    while (!stop) {
        e2e::Client client(port);
        if (!client.connected()) {
            (client.connect_error() == ECONNREFUSED ? tally.refused : tally.cut)++;
            continue;
        }
        do {
            client.send(request);
            const auto response = client.read_response();
            if (!response || response->status != 200 || response->body != page) {
                ++tally.cut;
                break;
            }
            ++tally.whole;
        } while (!close && !stop);
    }
}

// A supervisor of the test's own holds the listening socket and starts the server on it
// anew after each stop, at once: connections that arrive in between wait in the socket's
// queue for the next server, and only those the stopped one was serving are cut.
TEST(HandedSocket, RestartsUnderLoadRefuseNobody) {
    e2e::Fixture f;
    if (!launched_directly(f.binary)) {
        GTEST_SKIP() << "sockets are handed over on POSIX only";
    }
    const std::string page(4096, 'p');
    e2e::write_file(f.index(), page);
    Closing sockets{{test_socket(f.port)}};
    const e2e::Handover handover{sockets.descriptors, "web", std::nullopt, std::nullopt};
    auto server = std::make_unique<e2e::ServerProcess>(
        f.binary, std::vector<std::string>{"-port", "1"}, f.dir.path(), &handover);
    ASSERT_TRUE(server->wait_listening(f.port)) << server->err();

    constexpr int clients_per_kind = 3;
    constexpr int restarts = 5;
    std::atomic<bool> stop{false};
    Tally tally;
    std::vector<std::jthread> clients;
    for (int i = 0; i < 2 * clients_per_kind; ++i) {
        clients.emplace_back([&, i] { load(f.port, i % 2 == 0, page, stop, tally); });
    }
    for (int restart = 0; restart < restarts; ++restart) {
        const long before = tally.whole;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Served for a while before each stop.
        std::this_thread::sleep_for(300ms);
        while (tally.whole < before + 200 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_GE(tally.whole, before + 200) << "restart " << restart;
        ::kill(server->pid(), SIGTERM);
        ASSERT_TRUE(server->wait_exit(10s));
        server = std::make_unique<e2e::ServerProcess>(
            f.binary, std::vector<std::string>{"-port", "1"}, f.dir.path(), &handover);
    }
    const long before = tally.whole;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (tally.whole < before + 200 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    stop = true;
    clients.clear();
    EXPECT_GE(tally.whole, before + 200) << "the last server serves";
    EXPECT_EQ(tally.refused, 0);
    // Each client has one connection at a time: at most that one is cut at each stop.
    EXPECT_LE(tally.cut, 2 * clients_per_kind * restarts);
    std::cout << "restarts: " << restarts << ", whole responses: " << tally.whole
              << ", refused: " << tally.refused << ", cut: " << tally.cut << "\n";
}

} // namespace
