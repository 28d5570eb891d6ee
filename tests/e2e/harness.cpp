/*
 * Starts the server under test as a child process and talks to it over TCP. Fixture::start and
 * run_to_exit both end in spawn(), which forks, sends the child's output to files and executes the
 * binary. wait_listening polls with Client connections until one is accepted or the child has
 * exited. A child can be reaped only once, so ServerProcess keeps the result in status_ and
 * decides by it whether the pid may still be signalled. Client holds received but unparsed bytes
 * in pending_, which lets pipelined responses be read one by one.
 */
#include "harness.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempDir::TempDir() {
    std::random_device rd;
    for (;;) {
        path_ = fs::temp_directory_path() / ("pageserver-e2e-" + std::to_string(rd()));
        // False means a folder of that name already exists, so another number is drawn; other
        // failures throw and end the loop.
        if (fs::create_directory(path_)) {
            break;
        }
    }
    fs::permissions(path_, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner rights come back first, since remove_all could not empty a folder that a test made
    // read-only. Errors go to ec because a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

static std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

ServerBinary ServerBinary::install_into(const fs::path& dir) {
    ServerBinary binary;
    fs::path source = SERVER_BINARY;
    if (const char* override_path = std::getenv("SERVER_UNDER_TEST");
        override_path && *override_path) {
        source = override_path;
    }
    binary.path = dir / source.filename();
    fs::copy_file(source, binary.path, fs::copy_options::overwrite_existing);
    if (const char* launcher = std::getenv("SERVER_LAUNCHER"); launcher && *launcher) {
        std::istringstream words(launcher);
        for (std::string word; words >> word;) {
            binary.launcher.push_back(word);
        }
    }
    return binary;
}

// Returns the child's pid without waiting for the exec: a failure to change directory, to copy a
// handed descriptor or to execute shows only later, as exit status 127.
static int spawn(const ServerBinary& binary, const std::vector<std::string>& args,
                 const fs::path& workdir, const fs::path& out, const fs::path& err,
                 const std::string& argv0, const Handover* handover) {
    // Made before the fork: only async-signal-safe calls may follow it in a process with
    // threads. The child writes its own id into the space left for it.
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) {
        environment.emplace_back(*variable);
    }
    std::size_t pid_entry = 0;
    const std::size_t handed = handover ? handover->descriptors.size() : 0;
    if (handover) {
        environment.push_back("LISTEN_FDS=" + handover->count.value_or(std::to_string(handed)));
        if (handover->names) {
            environment.push_back("LISTEN_FDNAMES=" + *handover->names);
        }
        pid_entry = environment.size();
        // The id is known only after the fork, so 24 NUL bytes hold its place: enough for the 20
        // digits of the largest 64-bit number and a terminator. The child fills them in without
        // resizing the string.
        environment.push_back("LISTEN_PID=" + handover->pid.value_or(std::string(24, '\0')));
    }
    std::vector<char*> envp;
    // These pointers lead into the strings' own buffers, so environment must not grow from here
    // on; a reallocation would leave envp dangling.
    for (auto& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::vector<int> copies(handed);
    std::vector<std::string> words = binary.launcher;
    // A launcher needs the real path to find the binary, so argv0 is used only without one. With
    // launcher {prlimit, --nofile=16:16} the words are prlimit, --nofile=16:16, the binary's path,
    // then args.
    words.push_back(argv0.empty() || !binary.launcher.empty() ? binary.path.string() : argv0);
    words.insert(words.end(), args.begin(), args.end());
    std::string exe = binary.launcher.empty() ? binary.path.string() : binary.launcher.front();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(workdir.c_str()) != 0) {
            _exit(127);
        }
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // The handed sockets move to 3 and on by way of descriptors above any they could
        // overwrite.
        const int first_free = 3 + static_cast<int>(handed);
        for (std::size_t i = 0; i < handed; ++i) {
            // F_DUPFD picks the lowest free number from first_free up. With descriptors {4, 3},
            // first_free is 5, so both have copies before 3 and 4 are overwritten; a direct
            // dup2(4, 3) would lose the second. The duplicates also drop close-on-exec and so
            // outlive the exec.
            if ((copies[i] = fcntl(handover->descriptors[i], F_DUPFD, first_free)) < 0) {
                _exit(127);
            }
        }
        for (std::size_t i = 0; i < handed; ++i) {
            dup2(copies[i], 3 + static_cast<int>(i));
        }
        // Nothing of the test runner's leaks into the server: descriptor limits stay exact.
        for (int fd = first_free; fd < 1024; ++fd) {
            close(fd);
        }
        if (handover && !handover->pid) {
            char* digits = environment[pid_entry].data() + std::strlen("LISTEN_PID=");
            char reversed[24];
            int count = 0;
            for (auto pid = static_cast<unsigned long>(getpid()); pid != 0 || count == 0;
                 pid /= 10) {
                reversed[count++] = static_cast<char>('0' + pid % 10);
            }
            for (int i = 0; i < count; ++i) {
                digits[i] = reversed[count - 1 - i];
            }
            digits[count] = '\0';
        }
        std::vector<char*> argv;
        for (auto& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        execvpe(exe.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Checks before looking at the clock, so a limit of zero is a single non-blocking check. Death by
// a signal gives 128 plus its number, 137 for SIGKILL. A returned status means the child is
// reaped: its pid must not be signalled again.
static std::optional<int> wait_pid(int pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
}

ExitResult run_to_exit(const ServerBinary& binary, const std::vector<std::string>& args,
                       const fs::path& workdir, std::chrono::seconds limit, std::string argv0,
                       const Handover* handover) {
    TempDir logs;
    ExitResult result;
    int pid =
        spawn(binary, args, workdir, logs.path() / "out", logs.path() / "err", argv0, handover);
    auto status = wait_pid(pid, limit);
    // Killing and reaping come before the files are read, so the child writes no more; a timed-out
    // run keeps its output so far and reports -1.
    if (!status) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    result.status = status.value_or(-1);
    result.out = read_all(logs.path() / "out");
    result.err = read_all(logs.path() / "err");
    return result;
}

namespace {

// The lowest port the system hands out to sockets that bind none of their own (a client's
// connection among them): ip_local_port_range's first value.
unsigned lowest_ephemeral_port() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    // A value of 2048 or less is replaced too: free_port draws from 1024 up to one below this
    // result, and the smallest accepted value, 2049, still leaves it 1025 ports.
    if (!(range >> low) || low <= 2048 || low > 65535) {
        return 32768;
    }
    return low;
}

// Whether nothing is bound to `port`, on IPv6 with IPv4 mapped as the server binds it.
bool bindable(std::uint16_t port) {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    const int off = 0;
    // With IPv6-only off the bind covers IPv4 as well, so a port held by an IPv4 listener alone
    // also counts as taken.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return free;
}

} // namespace

std::vector<int> affinity() {
    // Room for 65536 CPUs: a plain cpu_set_t stops at 1024, and the kernel rejects a mask smaller
    // than its own. On failure the list stays empty.
    const int size = 1 << 16;
    const auto release = [](cpu_set_t* set) { CPU_FREE(set); };
    const std::unique_ptr<cpu_set_t, decltype(release)> set(CPU_ALLOC(size), release);
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    std::vector<int> cpus;
    if (sched_getaffinity(0, bytes, set.get()) == 0) {
        for (int cpu = 0; cpu < size; ++cpu) {
            if (CPU_ISSET_S(cpu, bytes, set.get())) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

// Below the range the system takes ports for clients from: a port handed out there could be
// taken by any test's client connection before the server binds it.
std::uint16_t free_port() {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<unsigned> pick(1024, lowest_ephemeral_port() - 1);
    for (;;) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        if (bindable(port)) {
            return port;
        }
    }
}

ServerProcess::ServerProcess(const ServerBinary& binary, const std::vector<std::string>& args,
                             const fs::path& workdir, const Handover* handover) {
    static std::atomic<int> counter{0};
    auto tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
    out_path_ = fs::temp_directory_path() / ("pageserver-out-" + tag);
    err_path_ = fs::temp_directory_path() / ("pageserver-err-" + tag);
    pid_ = spawn(binary, args, workdir, out_path_, err_path_, "", handover);
}

ServerProcess::~ServerProcess() {
    // A cached status means the child is already reaped and its pid may belong to another process,
    // so nothing is signalled then.
    if (!status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // A sanitizer build of the server reports faults on its standard error.
    const std::string err = read_all(err_path_);
    for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                               "runtime error:", "WARNING: ThreadSanitizer"}) {
        // ADD_FAILURE marks the running test as failed without leaving the destructor; one marker
        // is enough, as the whole text is shown.
        if (err.find(marker) != std::string::npos) {
            ADD_FAILURE() << "the server reported:\n" << err;
            break;
        }
    }
    std::error_code ec;
    fs::remove(out_path_, ec);
    fs::remove(err_path_, ec);
}

bool ServerProcess::wait_listening(std::uint16_t port, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Asked first, so a server that exits during start-up fails at once instead of using up
        // the limit. A successful probe is closed without sending a request.
        if (wait_exit(0s)) {
            return false;
        }
        Client probe(port);
        if (probe.connected()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::seconds limit) {
    if (!status_) {
        status_ = wait_pid(pid_, limit);
    }
    return status_;
}

std::string ServerProcess::out() const {
    return read_all(out_path_);
}
std::string ServerProcess::err() const {
    return read_all(err_path_);
}

std::size_t resident_bytes(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            // The line reads like "VmRSS: 5120 kB": stoull skips the blanks and stops at the unit,
            // giving 5120 * 1024 = 5242880.
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

std::size_t open_descriptors(int pid) {
    std::error_code ec;
    std::size_t count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++count;
    }
    return count;
}

Client::Client(std::uint16_t port, const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    // AI_NUMERICHOST allows address literals only, so no name lookup happens and "::1" selects
    // IPv6. A bad literal leaves fd_ at -1 with connect_error_ still 0.
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return;
    }
    fd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd_, found->ai_addr, found->ai_addrlen) != 0) {
        // Saved before close, which may change errno.
        connect_error_ = errno;
        close(fd_);
        fd_ = -1;
    }
    freeaddrinfo(found);
}

Client::~Client() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void Client::send(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error rather than a SIGPIPE
        // that would kill the test runner. The error is dropped here; callers notice it by what
        // they can read back.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Client::shutdown_send() {
    ::shutdown(fd_, SHUT_WR);
}

bool Client::fill(std::chrono::seconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) <= 0) {
        return false;
    }
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::optional<Response> Client::read_response(bool head_only) {
    Response res;
    for (;;) {
        std::string_view rest = pending_;
        switch (support::read_response(rest, head_only, res)) {
        case support::Read::whole:
            // The parser has moved rest past the response: with 500 bytes pending and 200 left in
            // rest, the first 300 are erased and the 200 stay for the next call.
            pending_.erase(0, pending_.size() - rest.size());
            return res;
        case support::Read::bad:
            return std::nullopt;
        case support::Read::more:
            break;
        }
        if (!fill(10s)) {
            // The connection ended inside the body: the head and what arrived of the body.
            rest = pending_;
            // Parsing as head only succeeds once the head is whole and leaves rest at the body.
            // Those bytes are taken undecoded, so a chunked body keeps its chunk framing. A
            // timeout in fill ends up here too.
            if (support::read_response(rest, true, res) != support::Read::whole) {
                return std::nullopt;
            }
            res.body = std::string(rest);
            pending_.clear();
            return res;
        }
    }
}

bool Client::read_until_close(std::string& rest, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The deadline covers the whole call, whereas fill's limit starts anew with each read.
        // Bytes that earlier responses left in pending_ come first in rest.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            rest = std::move(pending_);
            return false;
        }
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            rest = std::move(pending_);
            return true;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<Response> request(std::uint16_t port, std::string_view raw, bool head_only) {
    Client client(port);
    client.send(raw);
    return client.read_response(head_only);
}

bool Fixture::start() {
    // emplace destroys an earlier process first, which kills it and frees the port for the new
    // one.
    process.emplace(binary, std::vector<std::string>{"-port", std::to_string(port)}, dir.path());
    return process->wait_listening(port);
}

} // namespace e2e
