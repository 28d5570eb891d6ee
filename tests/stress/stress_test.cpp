// Load and fault tests against the real executable: crowds of connections, slow clients,
// vanishing clients, a page file that changes while it is sent, and a long keep-alive soak.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using e2e::Client;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string get_root = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

void raise_descriptor_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

class Stress : public ::testing::Test {
protected:
    void SetUp() override {
        if (!f.binary.launcher.empty()) {
            GTEST_SKIP() << "reads the server's memory and descriptors from /proc";
        }
        raise_descriptor_limit();
        e2e::write_file(f.index(), std::string(4096, 'p'));
        ASSERT_TRUE(f.start());
        pid = f.process->pid();
        // Warm up: the first requests allocate what every later one reuses.
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(e2e::request(f.port, get_root));
        }
        // Let the server see the warm-up connections close before anything is counted.
        for (std::size_t last = 0, now = e2e::open_descriptors(pid); now != last;
             last = now, now = e2e::open_descriptors(pid)) {
            std::this_thread::sleep_for(200ms);
        }
    }

    // Waits until the server's descriptor count satisfies `wanted`; true if it did.
    template <class Predicate>
    bool wait_descriptors(Predicate wanted, std::chrono::seconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (wanted(e2e::open_descriptors(pid))) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // A normal client's request, with how long the whole exchange took.
    std::pair<std::optional<e2e::Response>, std::chrono::milliseconds> timed_request() {
        auto start = std::chrono::steady_clock::now();
        auto res = e2e::request(f.port, get_root);
        return {res, std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)};
    }

    e2e::Fixture f;
    int pid = 0;
};

TEST_F(Stress, TenThousandConnectionsHeldOpen) {
    const std::size_t base_fds = e2e::open_descriptors(pid);
    std::vector<std::size_t> rss_after;
    for (int round = 0; round < 3; ++round) {
        {
            std::vector<std::unique_ptr<Client>> crowd;
            crowd.reserve(10000);
            for (int i = 0; i < 10000; ++i) {
                crowd.push_back(std::make_unique<Client>(f.port));
                ASSERT_TRUE(crowd.back()->connected()) << i;
                if (i % 2 == 0) {
                    crowd.back()->send(get_root); // half of them have had one request
                }
            }
            EXPECT_TRUE(wait_descriptors([&](std::size_t n) { return n >= base_fds + 10000; }))
                << e2e::open_descriptors(pid) << " open, " << base_fds << " before";
            auto [res, took] = timed_request();
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 200);
            EXPECT_LT(took, 5s) << "a normal client waited behind the crowd";
        }
        EXPECT_TRUE(wait_descriptors([&](std::size_t n) { return n <= base_fds; }))
            << e2e::open_descriptors(pid) << " open, " << base_fds << " before";
        rss_after.push_back(e2e::resident_bytes(pid));
        std::printf("resident after round %d: %zu bytes\n", round + 1, rss_after.back());
    }
    // Later crowds reuse the first one's memory: nothing stays behind per connection.
    EXPECT_LE(rss_after[2], rss_after[1] + (1 << 20));
}

TEST_F(Stress, SlowClientsNeverDelayOthers) {
    std::vector<std::unique_ptr<Client>> loris;
    for (int i = 0; i < 3000; ++i) {
        loris.push_back(std::make_unique<Client>(f.port));
    }
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    for (std::size_t step = 0; step < 40; ++step) {
        for (auto& c : loris) {
            c->send(std::string_view(step < head.size() ? head.substr(step, 1) : "a"));
        }
        auto [res, took] = timed_request();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_LT(took, 2s) << "step " << step;
        std::this_thread::sleep_for(50ms);
    }
}

TEST_F(Stress, ClientsVanishingMidDownload) {
    e2e::write_file(f.index(), std::string(64 << 20, 'v'));
    const std::size_t base_fds = e2e::open_descriptors(pid);
    for (int i = 0; i < 300; ++i) {
        Client c(f.port);
        c.send(get_root);
        if (i % 3 == 0) {
            c.read_response(true); // read the head, then leave
        }
        if (i % 2 == 0) {
            linger abort{1, 0}; // leave with a reset rather than a close
            setsockopt(c.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
    }
    EXPECT_TRUE(wait_descriptors([&](std::size_t n) { return n <= base_fds; }))
        << e2e::open_descriptors(pid);
    auto res = e2e::request(f.port, get_root);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.size(), 64u << 20);
    EXPECT_FALSE(f.process->wait_exit(0s));
}

// Writes a page of `size` copies of `fill` next to the page and renames it over the page.
void replace_page(const fs::path& page, std::size_t size, char fill) {
    auto fresh = page;
    fresh += ".new";
    e2e::write_file(fresh, std::string(size, fill));
    fs::rename(fresh, page);
}

TEST_F(Stress, PageChangingWhileItIsSent) {
    replace_page(f.index(), 8 << 20, 'A');
    std::atomic<bool> done{false};
    std::thread changer([&] {
        char fill = 'B';
        for (int i = 0; !done; ++i) {
            std::error_code ec;
            switch (i % 3) {
            case 0:
                fs::resize_file(f.index(), (1 + i % 7) << 20, ec); // shrink in place
                break;
            case 1:
                replace_page(f.index(), (2 + i % 5) << 20, fill);
                fill = fill == 'Z' ? 'B' : static_cast<char>(fill + 1);
                break;
            case 2:
                fs::remove(f.index(), ec);
                std::this_thread::sleep_for(2ms);
                replace_page(f.index(), 8 << 20, fill);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    int complete = 0;
    int cut = 0;
    for (int i = 0; i < 300; ++i) {
        Client c(f.port);
        c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        auto head = c.read_response(true);
        ASSERT_TRUE(head);
        if (head->status == 404) {
            continue;
        }
        ASSERT_EQ(head->status, 200);
        const std::size_t length = std::stoull(head->header("Content-Length").value_or("0"));
        std::string body;
        c.read_until_close(body, 30s);
        ASSERT_LE(body.size(), length);
        if (!body.empty()) {
            // Whatever arrived is one version's bytes, never padding or a mix.
            EXPECT_EQ(body.find_first_not_of(body.front()), std::string::npos) << i;
            EXPECT_GE(body.front(), 'A');
            EXPECT_LE(body.front(), 'Z');
        }
        (body.size() == length ? complete : cut)++;
    }
    done = true;
    changer.join();
    std::printf("complete responses: %d, cut short: %d\n", complete, cut);
    auto res = e2e::request(f.port, get_root);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), fs::file_size(f.index()));
}

TEST_F(Stress, MillionKeepAliveRequestsHoldMemoryAndDescriptorsFlat) {
    constexpr int clients = 4;
    constexpr int batch = 16;
    constexpr int total = 1'000'000;
    std::size_t fds_warm = 0;
    std::size_t rss_warm = 0;
    std::atomic<int> served{0};
    std::atomic<bool> failed{false};
    auto work = [&](int requests) {
        Client c(f.port);
        std::string burst;
        for (int i = 0; i < batch; ++i) {
            burst += get_root;
        }
        for (int sent = 0; sent < requests && !failed; sent += batch) {
            const int now = std::min(batch, requests - sent);
            c.send(std::string_view(burst).substr(0, now * get_root.size()));
            for (int i = 0; i < now; ++i) {
                auto res = c.read_response();
                if (!res || res->status != 200 || res->body.size() != 4096) {
                    failed = true;
                    return;
                }
            }
            served += now;
        }
    };
    // Warm-up: a tenth of the requests, then the baseline.
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back(work, total / 10 / clients);
        }
        for (auto& t : threads) {
            t.join();
        }
    }
    ASSERT_FALSE(failed);
    std::this_thread::sleep_for(200ms);
    fds_warm = e2e::open_descriptors(pid);
    rss_warm = e2e::resident_bytes(pid);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back(work, total * 9 / 10 / clients);
        }
        for (auto& t : threads) {
            t.join();
        }
    }
    ASSERT_FALSE(failed) << "after " << served << " requests";
    EXPECT_EQ(served, total);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(e2e::open_descriptors(pid), fds_warm);
    EXPECT_LE(e2e::resident_bytes(pid), rss_warm + (1 << 20))
        << "warm " << rss_warm << " end " << e2e::resident_bytes(pid);
    std::printf("served %d requests; RSS warm %zu, end %zu\n", served.load(), rss_warm,
                e2e::resident_bytes(pid));
}

TEST_F(Stress, RefusedClientsThatStaySilentHoldNoRequestState) {
    // With no time limits, a client refused for an oversized head may keep its connection open
    // for ever; what the server holds for it meanwhile must be no more than for an idle one.
    constexpr int clients = 48;
    const std::string oversized =
        "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string((1 << 20) + 8192, 'a') + "\r\n\r\n";
    const std::size_t rss_before = e2e::resident_bytes(pid);
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < clients; ++i) {
        silent.push_back(std::make_unique<Client>(f.port));
        silent.back()->send(oversized);
        auto res = silent.back()->read_response();
        ASSERT_TRUE(res) << i;
        EXPECT_EQ(res->status, 431);
    }
    std::this_thread::sleep_for(500ms);
    const std::size_t rss_after = e2e::resident_bytes(pid);
    std::printf("RSS before %zu, with %d refused clients %zu\n", rss_before, clients, rss_after);
    // A megabyte read buffer kept per client would be about 48 MiB.
    EXPECT_LE(rss_after, rss_before + (8u << 20));
    auto res = e2e::request(f.port, get_root);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

// A stream of new connections that never lets the backlog empty still leaves the loop its
// other work: a request on a connection kept alive from before is answered while the stream
// goes on, on a server with one loop. The stream keeps the backlog full only where its clients
// have CPUs of their own (here from 4 CPUs on); on fewer the backlog empties now and then.
TEST(NewConnectionStream, LeavesTheLoopTimeForTheConnectionsItHas) {
    if (access("/usr/bin/taskset", X_OK) != 0) {
        GTEST_SKIP() << "needs taskset (util-linux)";
    }
    e2e::Fixture f;
    const std::vector<int> cpus = e2e::affinity();
    ASSERT_FALSE(cpus.empty());
    f.binary.launcher.insert(f.binary.launcher.begin(),
                             {"/usr/bin/taskset", "-c", std::to_string(cpus.front())});
    e2e::write_file(f.index(), std::string(4096, 'p'));
    ASSERT_TRUE(f.start());
    Client kept(f.port);
    kept.send(get_root);
    ASSERT_TRUE(kept.read_response());

    // Each client of the stream asks again as soon as it has its answer, as a load generator
    // does: enough of them keep the one loop's backlog from ever emptying.
    std::atomic<bool> stop{false};
    std::atomic<long> made{0};
    std::vector<std::thread> stream;
    for (int i = 0; i < 32; ++i) {
        stream.emplace_back([&] {
            // On CPUs other than the server's where there are any, so that the stream keeps up.
            if (cpus.size() > 1) {
                cpu_set_t others;
                CPU_ZERO(&others);
                for (std::size_t k = 1; k < cpus.size(); ++k) {
                    if (cpus[k] < CPU_SETSIZE) {
                        CPU_SET(static_cast<std::size_t>(cpus[k]), &others);
                    }
                }
                sched_setaffinity(0, sizeof others, &others);
            }
            while (!stop) {
                Client c(f.port);
                c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
                c.read_response();
                ++made;
            }
        });
    }
    const auto started = std::chrono::steady_clock::now();
    while (made < 5000 && std::chrono::steady_clock::now() - started < 10s) {
        std::this_thread::sleep_for(1ms);
    }
    kept.send(get_root);
    const auto asked = std::chrono::steady_clock::now();
    const auto answer = kept.read_response();
    const auto waited = std::chrono::steady_clock::now() - asked;
    const long made_when_answered = made;
    stop = true;
    for (auto& client : stream) {
        client.join();
    }
    ASSERT_TRUE(answer) << "no answer while " << made_when_answered << " new connections were made";
    EXPECT_EQ(answer->status, 200);
    std::printf("answered after %lld ms, %ld new connections made by then\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()),
                made_when_answered);
}

} // namespace
