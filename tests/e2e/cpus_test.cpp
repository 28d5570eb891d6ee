// The server starts one event loop per CPU it may use: all of them without a limit, one when
// its affinity mask allows one CPU, and what a control group's CPU quota allows; no more than
// its open-file limit leaves room for, and where that cannot hold one, it ends with its fatal
// line. The loops are
// counted from outside, in /proc: the server's threads waiting in epoll (each loop's thread
// waits there when idle, and no other thread does) and its descriptors of the listening socket
// on the port (each loop waits on one of its own).

#include "harness.hpp"
#include "http/loop_budget.hpp"
#include "platform/cpu_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace {

namespace fs = std::filesystem;
using e2e::affinity;
using e2e::Fixture;

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

bool write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return out.good();
}

struct Loops {
    std::size_t waiting = 0;   // threads in an epoll wait
    std::size_t listeners = 0; // descriptors of listening sockets on the port
    std::size_t threads = 0;   // all threads
};

std::ostream& operator<<(std::ostream& out, const Loops& loops) {
    return out << loops.waiting << " threads waiting in epoll, " << loops.listeners
               << " listening descriptors, " << loops.threads << " threads in all";
}

Loops observe(int pid, std::uint16_t port) {
    Loops loops;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (fs::directory_iterator task(proc + "/task", ec), end; !ec && task != end;
         task.increment(ec)) {
        ++loops.threads;
        // The number of the system call the thread is blocked in, or "running".
        std::istringstream call(read_file(task->path() / "syscall").value_or(""));
        long number = -1;
        if (call >> number && (number == SYS_epoll_wait || number == SYS_epoll_pwait
#ifdef SYS_epoll_pwait2
                               || number == SYS_epoll_pwait2
#endif
                               )) {
            ++loops.waiting;
        }
    }
    // The descriptors of each socket: every loop waits on a descriptor of its own.
    std::map<std::string, std::size_t> sockets;
    for (fs::directory_iterator fd(proc + "/fd", ec), end; !ec && fd != end; fd.increment(ec)) {
        const std::string target = fs::read_symlink(fd->path(), ec).string();
        if (target.starts_with("socket:[")) {
            ++sockets[target.substr(8, target.size() - 9)];
        }
    }
    // Lines "sl local-address:PORT remote-address st tx:rx tr:when retransmits uid timeout
    // inode ...", in hexadecimal; state 0A is listening.
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::istringstream lines(read_file(proc + table).value_or(""));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const auto colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos &&
                std::stoul(local.substr(colon + 1), nullptr, 16) == port &&
                sockets.contains(inode)) {
                loops.listeners += sockets[inode];
            }
        }
    }
    return loops;
}

// Starts `f`'s server and waits until it shows `expected` loops, or for 10 seconds; what it
// showed last.
Loops start_and_count(Fixture& f, std::size_t expected) {
    if (!f.start()) {
        ADD_FAILURE() << "the server did not start: " << f.process->err();
        return {};
    }
    Loops seen;
    for (int i = 0; i < 500; ++i) {
        seen = observe(f.process->pid(), f.port);
        if (seen.waiting == expected && seen.listeners == expected) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
}

void expect_loops(const Loops& seen, std::size_t expected, const std::string& label) {
    EXPECT_EQ(seen.waiting, expected) << label << ": " << seen;
    EXPECT_EQ(seen.listeners, expected) << label << ": " << seen;
    EXPECT_GE(seen.threads, expected) << label << ": " << seen;
}

// Why the server's threads cannot be counted here, or nothing.
std::optional<std::string> cannot_count() {
    if (const char* launcher = std::getenv("SERVER_LAUNCHER"); launcher && *launcher) {
        return "the server runs under a launcher (SERVER_LAUNCHER), whose threads are not its "
               "event loops";
    }
    if (!fs::exists("/proc/self/task/" + std::to_string(getpid()) + "/syscall")) {
        return "this kernel does not show what a thread waits in (/proc/PID/task/TID/syscall)";
    }
    return std::nullopt;
}

TEST(Cpus, OneLoopPerCpuWithoutALimit) {
    if (const auto reason = cannot_count()) {
        GTEST_SKIP() << *reason;
    }
    const std::size_t cpus = affinity().size();
    ASSERT_GE(cpus, 1u);
    // A quota on this test's own group would hold for the server too.
    const auto cgroup = read_file("/proc/self/cgroup");
    const auto mountinfo = read_file("/proc/self/mountinfo");
    if (cgroup && mountinfo) {
        if (const auto limit = cpu_budget::cgroup_cpu_limit(*cgroup, *mountinfo, read_file);
            limit && *limit < cpus) {
            GTEST_SKIP() << "this test runs under a CPU quota of " << *limit << " of its " << cpus
                         << " CPUs; run it outside a limited control group";
        }
    }
    // The server raises its open-file limit to the hard one, which leaves room for a loop per
    // CPU unless it is very low; the three standard streams are open.
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    const auto limit = files.rlim_max == RLIM_INFINITY
                           ? std::nullopt
                           : std::optional<std::uint64_t>(files.rlim_max);
    const std::size_t expected =
        http::event_loops(static_cast<unsigned>(cpus), limit, 3).value_or(0);
    Fixture f;
    expect_loops(start_and_count(f, expected), expected,
                 std::to_string(cpus) + " CPUs, open-file limit " +
                     std::to_string(limit.value_or(0)));
}

// The launcher that runs the server with an open-file limit of `limit`, on `cpus` ("" for the
// CPUs this test may use).
std::vector<std::string> limited(unsigned limit, const std::string& cpus) {
    std::vector<std::string> launcher;
    if (!cpus.empty()) {
        launcher = {"/usr/bin/taskset", "-c", cpus};
    }
    const std::string nofile = std::to_string(limit);
    launcher.insert(launcher.end(), {"/usr/bin/prlimit", "--nofile=" + nofile + ":" + nofile});
    return launcher;
}

TEST(Cpus, LoopsLeaveMostDescriptorsToConnections) {
    if (const auto reason = cannot_count()) {
        GTEST_SKIP() << *reason;
    }
    if (access("/usr/bin/prlimit", X_OK) != 0) {
        GTEST_SKIP() << "needs prlimit (util-linux)";
    }
    const unsigned cpus = static_cast<unsigned>(affinity().size());
    // 128 leaves three loops' share whether three or a few more descriptors are inherited.
    const std::size_t expected = http::event_loops(cpus, 128, 3).value_or(0);
    Fixture f;
    f.binary.launcher = limited(128, "");
    expect_loops(start_and_count(f, expected), expected,
                 "open-file limit 128 on " + std::to_string(cpus) + " CPUs");
}

// However low the open-file limit, the server either serves or ends with its fatal line and
// status 1, never with an abort; from 32 up it serves, on one CPU and on all of them.
TEST(Cpus, EveryOpenFileLimitServesOrEndsWithTheFatalLine) {
    if (const auto reason = cannot_count()) {
        GTEST_SKIP() << *reason;
    }
    if (access("/usr/bin/prlimit", X_OK) != 0 || access("/usr/bin/taskset", X_OK) != 0) {
        GTEST_SKIP() << "needs prlimit and taskset (util-linux)";
    }
    const std::regex fatal(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Ошибка запуска сервера: open file limit \d+ is too low: .+\n)");
    const std::string page = "<p>limited</p>";
    for (const std::string& cpus : {std::to_string(affinity().front()), std::string()}) {
        for (unsigned limit : {4u, 8u, 9u, 10u, 11u, 12u, 14u, 16u, 20u, 24u, 32u, 48u, 64u}) {
            const std::string label = "open-file limit " + std::to_string(limit) + " on " +
                                      (cpus.empty() ? "every CPU" : "CPU " + cpus);
            Fixture f;
            e2e::write_file(f.index(), page);
            f.binary.launcher = limited(limit, cpus);
            if (!f.start()) {
                EXPECT_LT(limit, 32u) << label << ": " << f.process->err();
                EXPECT_EQ(f.process->wait_exit(std::chrono::seconds(10)), 1) << label;
                EXPECT_TRUE(std::regex_search(f.process->err(), fatal))
                    << label << ": " << f.process->err();
                continue;
            }
            const auto res = e2e::request(f.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            ASSERT_TRUE(res) << label;
            EXPECT_EQ(res->status, 200) << label;
            EXPECT_EQ(res->body, page) << label;
        }
    }
}

TEST(Cpus, OneLoopOnOneCpuOfTheAffinityMask) {
    if (const auto reason = cannot_count()) {
        GTEST_SKIP() << *reason;
    }
    if (access("/usr/bin/taskset", X_OK) != 0) {
        GTEST_SKIP() << "needs taskset (util-linux)";
    }
    const auto cpus = affinity();
    ASSERT_FALSE(cpus.empty());
    Fixture f;
    f.binary.launcher = {"/usr/bin/taskset", "-c", std::to_string(cpus.front())};
    expect_loops(start_and_count(f, 1), 1, "taskset -c " + std::to_string(cpus.front()));
}

// Where no thread can be made for a second loop (a user's process limit reached), the server
// ends with its fatal line and status 1, not an abort.
TEST(Cpus, ALoopThreadThatCannotBeMadeEndsWithTheFatalLine) {
    if (const auto reason = cannot_count()) {
        GTEST_SKIP() << *reason;
    }
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 ||
        access("/usr/bin/prlimit", X_OK) != 0) {
        GTEST_SKIP() << "needs root, setpriv and prlimit: the process limit binds only a user";
    }
    const auto cpus = affinity();
    if (cpus.size() < 2) {
        GTEST_SKIP() << "one CPU starts no thread of its own";
    }
    e2e::TempDir dir;
    const auto binary = e2e::ServerBinary::install_into(dir.path());
    // The server itself is the one process that user 65534 may have.
    auto launched = binary;
    launched.launcher = {"/usr/bin/setpriv", "--reuid=65534",    "--regid=65534",
                         "--clear-groups",   "/usr/bin/prlimit", "--nproc=1:1"};
    const auto result = e2e::run_to_exit(launched, {"-port", "0"}, dir.path());
    EXPECT_EQ(result.status, 1) << result.err;
    const std::regex fatal(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Ошибка запуска сервера: event loop thread: .+\n)");
    EXPECT_TRUE(std::regex_match(result.err, fatal)) << result.err;
}

// A control group of its own, with a CPU quota, removed with the object once its processes
// have ended.
class QuotaGroup {
public:
    // Where a group with a quota can be made: the mount point of the v1 cpu hierarchy, else of
    // the unified one with its cpu controller; why not otherwise.
    static std::variant<QuotaGroup, std::string> make() {
        if (geteuid() != 0) {
            return std::string("needs root to make a control group");
        }
        std::optional<fs::path> v1;
        std::optional<fs::path> v2;
        std::istringstream lines(read_file("/proc/self/mountinfo").value_or(""));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::vector<std::string> words;
            for (std::string word; fields >> word;) {
                words.push_back(word);
            }
            const auto dash = std::find(words.begin(), words.end(), "-");
            if (words.size() < 5 || words.end() - dash < 4 || words[3] != "/") {
                continue;
            }
            if (dash[1] == "cgroup" && ("," + dash[3] + ",").find(",cpu,") != std::string::npos) {
                v1 = words[4];
            } else if (dash[1] == "cgroup2") {
                v2 = words[4];
            }
        }
        std::random_device random;
        const std::string name = "pageserver-e2e-" + std::to_string(random());
        if (v1) {
            QuotaGroup group(*v1 / name, "cgroup v1 at " + v1->string());
            if (!fs::create_directory(group.path_, group.error_)) {
                return "cannot make a group under " + v1->string() + ": " + group.error_.message();
            }
            group.made_ = true;
            return group;
        }
        if (v2) {
            std::istringstream enabled(read_file(*v2 / "cgroup.subtree_control").value_or(""));
            const std::set<std::string> controllers{std::istream_iterator<std::string>(enabled),
                                                    std::istream_iterator<std::string>()};
            // Enabling it would change the machine's own groups; left to whoever runs this.
            if (!controllers.contains("cpu")) {
                return "the cpu controller is not enabled for the groups under " + v2->string() +
                       " (echo +cpu > " + (*v2 / "cgroup.subtree_control").string() + ")";
            }
            QuotaGroup group(*v2 / name, "cgroup v2 at " + v2->string());
            if (!fs::create_directory(group.path_, group.error_)) {
                return "cannot make a group under " + v2->string() + ": " + group.error_.message();
            }
            group.made_ = true;
            return group;
        }
        return std::string("no cgroup hierarchy with the cpu controller is mounted from its root");
    }

    QuotaGroup(QuotaGroup&& other) noexcept
        : path_(std::move(other.path_)), kind_(std::move(other.kind_)), made_(other.made_) {
        other.made_ = false;
    }
    // A group can be removed once the last of its processes has been reaped, which the
    // system may finish a moment after the wait for it returned.
    ~QuotaGroup() {
        std::error_code ec;
        for (int i = 0; made_ && i < 100 && !fs::remove(path_, ec) && fs::exists(path_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Allows `quota` microseconds of CPU time per 100,000; false when the system refused.
    bool limit(long quota) {
        if (fs::exists(path_ / "cpu.max")) {
            return write_text(path_ / "cpu.max", std::to_string(quota) + " 100000");
        }
        return write_text(path_ / "cpu.cfs_period_us", "100000") &&
               write_text(path_ / "cpu.cfs_quota_us", std::to_string(quota));
    }

    // A launcher that moves the process into the group before the server starts in it.
    std::vector<std::string> launcher() const {
        return {"/bin/sh", "-c",
                "echo $$ > '" + (path_ / "cgroup.procs").string() + "' && exec \"$0\" \"$@\""};
    }
    const std::string& kind() const { return kind_; }

private:
    QuotaGroup(fs::path path, std::string kind) : path_(std::move(path)), kind_(std::move(kind)) {}
    fs::path path_;
    std::string kind_;
    bool made_ = false;
    std::error_code error_;
};

TEST(Cpus, LoopsFollowTheQuotaOfTheControlGroup) {
    if (const auto reason = cannot_count()) {
        GTEST_SKIP() << *reason;
    }
    const std::size_t cpus = affinity().size();
    struct Case {
        long quota; // per 100,000 microseconds
        std::size_t loops;
    };
    // One and a half CPUs round up to two, where there are two.
    const std::vector<Case> cases = {
        {100000, 1}, {20000, 1}, {150000, std::min<std::size_t>(2, cpus)}};
    for (const Case& c : cases) {
        auto made = QuotaGroup::make();
        if (auto* reason = std::get_if<std::string>(&made)) {
            GTEST_SKIP() << *reason;
        }
        auto& group = std::get<QuotaGroup>(made);
        if (!group.limit(c.quota)) {
            GTEST_SKIP() << "the system refused a CPU quota in a new group (" << group.kind()
                         << ")";
        }
        Fixture f; // ends before its group is removed
        f.binary.launcher = group.launcher();
        const std::string label = group.kind() + ", quota " + std::to_string(c.quota) +
                                  "/100000 on " + std::to_string(cpus) + " CPUs";
        expect_loops(start_and_count(f, c.loops), c.loops, label);
    }
}

} // namespace
