#pragma once

// Runs a copy of the built server from a temporary folder and talks raw bytes to it.

#include "support/http_reader.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// A folder of its own under the system's temporary directory, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content);

struct ExitResult {
    int status = -1;
    std::string out;
    std::string err;
};

// The server executable under test (SERVER_UNDER_TEST, else the one built with the tests),
// copied into `dir`; `launcher` (SERVER_LAUNCHER, e.g. wine) runs it where set.
struct ServerBinary {
    std::filesystem::path path;
    std::vector<std::string> launcher;
    static ServerBinary install_into(const std::filesystem::path& dir);
};

// Listening sockets handed to the server the way a service manager hands them over: from
// descriptor 3 on, with LISTEN_FDS their count and LISTEN_PID the server's own process id,
// unless `pid` or `count` give other texts for these.
struct Handover {
    std::vector<int> descriptors;
    std::optional<std::string> names;
    std::optional<std::string> pid;
    std::optional<std::string> count;
};

// Runs the server with `args` to its end and collects its output; for commands that exit.
ExitResult run_to_exit(const ServerBinary& binary, const std::vector<std::string>& args,
                       const std::filesystem::path& workdir,
                       std::chrono::seconds limit = std::chrono::seconds(30),
                       std::string argv0 = "", const Handover* handover = nullptr);

// The CPUs this process may run on, as nproc counts them, lowest first.
std::vector<int> affinity();

// A port nothing listens on right now, below the range that client connections take theirs from.
std::uint16_t free_port();

// A running server process, killed with the object.
class ServerProcess {
public:
    ServerProcess(const ServerBinary& binary, const std::vector<std::string>& args,
                  const std::filesystem::path& workdir, const Handover* handover = nullptr);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits until `port` accepts connections on 127.0.0.1; false if the process died first.
    bool wait_listening(std::uint16_t port, std::chrono::seconds limit = std::chrono::seconds(30));
    // Waits for the process to end; its exit status, or nothing after `limit`.
    std::optional<int> wait_exit(std::chrono::seconds limit);
    std::string out() const;
    std::string err() const;
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
    std::optional<int> status_;
};

// Resident memory of process `pid` in bytes, and the number of descriptors it has open
// (Linux /proc).
std::size_t resident_bytes(int pid);
std::size_t open_descriptors(int pid);

using support::Response;

// A client connection speaking raw bytes.
class Client {
public:
    explicit Client(std::uint16_t port, const std::string& host = "127.0.0.1");
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    // The errno of a connect that failed, else 0.
    int connect_error() const { return connect_error_; }
    int native_handle() const { return fd_; }
    void send(std::string_view bytes);
    // Reads one response; `head_only` for answers to HEAD. Nothing on a closed connection.
    std::optional<Response> read_response(bool head_only = false);
    // Reads until the server closes; true if it did within `limit`.
    bool read_until_close(std::string& rest, std::chrono::seconds limit = std::chrono::seconds(10));
    void shutdown_send();

private:
    bool fill(std::chrono::seconds limit);
    int fd_ = -1;
    int connect_error_ = 0;
    std::string pending_;
};

// One request on a fresh connection, its response read.
std::optional<Response> request(std::uint16_t port, std::string_view raw, bool head_only = false);

// A running server serving `dir`, whose executable is copied there, on a free port.
struct Fixture {
    TempDir dir;
    ServerBinary binary = ServerBinary::install_into(dir.path());
    std::uint16_t port = free_port();
    std::optional<ServerProcess> process;
    std::filesystem::path index() const { return dir.path() / "index.html"; }
    // Starts the server; false if it did not come up.
    bool start();
};

} // namespace e2e
