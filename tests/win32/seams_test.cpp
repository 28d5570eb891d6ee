// The Windows seams where the end-to-end suite cannot look: the listener's socket options as
// the system reports them, how accept errors are sorted, file handles, and the CPUs counted for
// the event loops.

#include "http/listener.hpp"
#include "platform/accepting.hpp"
#include "platform/cpu_budget.hpp"
#include "platform/exec_path.hpp"
#include "platform/file.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <windows.h>

#include <bit>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <variant>
#include <vector>

// Names in failure messages rather than the enumerator's bytes.
std::ostream& operator<<(std::ostream& out, FileError error) {
    // There is no default label, so a compiler can warn when an enumerator is added without a name
    // here. A value outside the enumeration falls through to the number printed below.
    switch (error) {
    case FileError::none:
        return out << "none";
    case FileError::not_found:
        return out << "not_found";
    case FileError::access_denied:
        return out << "access_denied";
    case FileError::other:
        return out << "other";
    }
    return out << static_cast<int>(error);
}

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

// Asks the system for a socket option directly. If the call fails, the failure is recorded but the
// function still returns; value then normally remains 2, which equals neither TRUE nor FALSE, so
// the caller's comparison fails as well.
BOOL socket_flag(tcp::acceptor& acceptor, int name) {
    BOOL value = 2; // neither answer, so a getsockopt that writes nothing shows
    int length = sizeof value;
    if (getsockopt(acceptor.native_handle(), SOL_SOCKET, name, reinterpret_cast<char*>(&value),
                   &length) != 0) {
        ADD_FAILURE() << "getsockopt " << name << ": " << WSAGetLastError();
    }
    return value;
}

TEST(Listener, ClaimsItsPortExclusivelyAndNeverAsksForReuse) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    // Port 0 lets the system choose a free port, so the test cannot collide with another program.
    // A result that converts to true means failure, hence ASSERT_FALSE.
    ASSERT_FALSE(http::open_listener(acceptor, 0));
    EXPECT_EQ(socket_flag(acceptor, SO_EXCLUSIVEADDRUSE), TRUE);
    EXPECT_EQ(socket_flag(acceptor, SO_REUSEADDR), FALSE);
}

TEST(Listener, ABusyPortCannotBeTakenOrShared) {
    asio::io_context io;
    tcp::acceptor first(io);
    ASSERT_FALSE(http::open_listener(first, 0));
    // The number the system chose, needed to aim the next two sockets at the same port.
    const unsigned short port = first.local_endpoint().port();

    tcp::acceptor second(io);
    EXPECT_TRUE(http::open_listener(second, port)) << "a second server bound port " << port;

    // A process that asks to share the address, on the one loopback address, is refused too.
    tcp::acceptor sharer(io);
    boost::system::error_code ec;
    sharer.open(tcp::v4(), ec);
    ASSERT_FALSE(ec) << ec.message();
    // Must come before bind, where the option takes effect. On Windows it can let a socket take a
    // port already in use, unless the holder claimed that port exclusively.
    sharer.set_option(asio::socket_base::reuse_address(true), ec);
    ASSERT_FALSE(ec) << ec.message();
    sharer.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    EXPECT_TRUE(ec) << "an address-sharing socket bound port " << port;
}

TEST(AcceptErrors, AreSortedIntoRetryBackOffAndFatal) {
    struct Case {
        boost::system::error_code error;
        AcceptFailure expected;
    };
    // Wraps a raw Windows error number in the system category, because the category counts when
    // error codes are compared.
    auto system = [](int code) {
        return boost::system::error_code(code, boost::system::system_category());
    };
    // Running out of sockets, buffers or memory calls for a pause, while a connection that died
    // before it was accepted concerns that client alone. eof belongs to a category of Asio's own,
    // so it also shows that an error from outside the system category ends up as fatal.
    const std::vector<Case> cases = {
        {system(WSAEMFILE), AcceptFailure::back_off},
        {system(WSAENOBUFS), AcceptFailure::back_off},
        {system(WSA_NOT_ENOUGH_MEMORY), AcceptFailure::back_off},
        {system(WSAECONNRESET), AcceptFailure::retry_now},
        {system(WSAECONNABORTED), AcceptFailure::retry_now},
        {asio::error::connection_aborted, AcceptFailure::retry_now},
        {asio::error::operation_aborted, AcceptFailure::fatal},
        {system(WSAENOTSOCK), AcceptFailure::fatal},
        {system(WSAEINVAL), AcceptFailure::fatal},
        {asio::error::eof, AcceptFailure::fatal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_accept_error(c.error), c.expected) << c.error.message();
    }
}

// A folder of its own under the temporary directory, removed with the object.
class Scratch {
public:
    // create_directory returns false if the folder already exists, so the loop draws new numbers
    // until it has made one itself. Other errors throw and end the loop.
    Scratch() {
        std::random_device rd;
        do {
            path_ = fs::temp_directory_path() / ("pageserver-win32-" + std::to_string(rd()));
        } while (!fs::create_directory(path_));
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor. Tests
    // declare their Scratch before any File or Handle, so those are closed by the time the folder
    // is removed.
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time, perhaps while the other object still uses
    // it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Binary mode keeps line ends as given, so sizes and offsets match the content. The stream
    // closes on return, leaving no handle that could disturb the sharing tests. A subfolder in the
    // name must already exist.
    fs::path write(const fs::path& name, std::string_view content) const {
        fs::path path = path_ / name;
        std::ofstream out(path, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        return path;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Paths in failure messages, whatever letters the temporary folder has.
std::string shown(const fs::path& path) {
    // UTF-8 can hold any letter, whereas path.string() converts to the active code page and may
    // fail. The bytes are copied because u8string returns char8_t in C++20.
    auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// Closes a Win32 handle at the end of its scope, even when an ASSERT leaves the test early.
// CreateFileW reports failure as INVALID_HANDLE_VALUE rather than null, so that is the value
// tested.
struct Handle {
    HANDLE h;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
};

TEST(FileOpen, FailuresAreSortedAsClientsSeeThem) {
    Scratch dir;
    dir.write("page.html", "x");
    struct Case {
        fs::path path;
        FileError expected;
    };
    // A missing folder, a file used as a folder and a name Windows does not permit produce
    // different system errors, yet all have to come out as not_found.
    const std::vector<Case> cases = {
        {dir.path() / "missing.html", FileError::not_found},
        {dir.path() / "missing" / "page.html", FileError::not_found},
        {dir.path() / "page.html" / "inner.html", FileError::not_found},
        {dir.path() / "bad<name>.html", FileError::not_found},
        {dir.path() / "page.html", FileError::none},
    };
    for (const auto& c : cases) {
        // Starts as a value no row expects, so an open that leaves it unset fails the check.
        FileError error = FileError::other;
        File file = File::open(c.path, error);
        EXPECT_EQ(error, c.expected) << shown(c.path);
        EXPECT_EQ(file.is_open(), c.expected == FileError::none) << shown(c.path);
    }
}

TEST(FileOpen, AFileLockedByAnotherProgramIsAccessDenied) {
    Scratch dir;
    fs::path path = dir.write("page.html", "x");
    // What an editor holding the file without sharing it looks like.
    Handle lock{CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)};
    ASSERT_NE(lock.h, INVALID_HANDLE_VALUE) << GetLastError();
    // Starts as none, so that access_denied can only have been set by the open.
    FileError error = FileError::none;
    File file = File::open(path, error);
    EXPECT_EQ(error, FileError::access_denied);
    EXPECT_FALSE(file.is_open());
}

TEST(FileOpen, AServedFileCanStillBeWrittenRenamedAndDeleted) {
    Scratch dir;
    fs::path path = dir.write("page.html", "0123456789");
    FileError error = FileError::other;
    File file = File::open(path, error);
    ASSERT_EQ(error, FileError::none);
    {
        // Succeeds only if both sides agree: file must have been opened allowing writers, and this
        // handle must allow the reader that is already there, hence FILE_SHARE_READ. The block
        // closes it before the rename, which it would otherwise block because it does not share
        // deletion.
        Handle writer{CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
        EXPECT_NE(writer.h, INVALID_HANDLE_VALUE) << GetLastError();
    }
    fs::path renamed = dir.path() / "renamed.html";
    // file is still open here. Windows permits renaming and deleting an open file only if its
    // handles were opened with FILE_SHARE_DELETE.
    EXPECT_TRUE(MoveFileW(path.c_str(), renamed.c_str())) << GetLastError();
    EXPECT_TRUE(DeleteFileW(renamed.c_str())) << GetLastError();
}

TEST(FileOpen, NamesWithNonAsciiLettersOpen) {
    Scratch dir;
    // write does not create folders, so this one is made first. The wide literals match the native
    // path type and bypass the code page.
    fs::create_directory(dir.path() / L"Страница ü");
    fs::path path = dir.write(fs::path(L"Страница ü") / L"индекс 日本.html", "page");
    FileError error = FileError::other;
    File file = File::open(path, error);
    ASSERT_EQ(error, FileError::none);
    char buffer[8] = {};
    // Eight bytes are asked for and the file holds four, so a short read reports what it got.
    EXPECT_EQ(file.read_at(buffer, sizeof buffer, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "page");
}

TEST(FileStat, DirectoriesOpenAndShowAsSuch) {
    Scratch dir;
    FileError error = FileError::other;
    File file = File::open(dir.path(), error);
    // CreateFileW opens a directory only when given FILE_FLAG_BACKUP_SEMANTICS, so success here
    // does not follow from files opening.
    ASSERT_EQ(error, FileError::none);
    FileInfo info;
    ASSERT_EQ(file.stat(info), FileError::none);
    EXPECT_TRUE(info.is_directory);
}

TEST(FileStat, SizeAndModificationTimeInWholeSecondsRoundedDown) {
    // FILETIME counts steps of 100 nanoseconds from the year 1601.
    constexpr std::int64_t ticks_per_second = 10'000'000;
    constexpr std::int64_t epoch = 11'644'473'600LL * ticks_per_second; // 1970 in FILETIME
    struct Case {
        std::int64_t ticks_since_1970;
        std::int64_t expected;
    };
    // The second row is one tick short of the next second and must not round up. In the last, half
    // a second before 1970 is -5,000,000 ticks: plain integer division would give 0, rounding down
    // gives -1.
    const std::vector<Case> cases = {
        {1'700'000'000LL * ticks_per_second, 1'700'000'000},
        {1'700'000'000LL * ticks_per_second + ticks_per_second - 1, 1'700'000'000},
        {4'102'444'800LL * ticks_per_second + 1, 4'102'444'800}, // past 2038
        {-ticks_per_second / 2, -1},
    };
    Scratch dir;
    // 70000 does not fit in 16 bits, so a size cut to that width would show.
    fs::path path = dir.write("page.html", std::string(70000, 'x'));
    for (const auto& c : cases) {
        auto ticks = static_cast<std::uint64_t>(epoch + c.ticks_since_1970);
        // FILETIME takes the low half first: the cast keeps the lower 32 bits and the shift brings
        // down the upper ones.
        FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        {
            Handle writer{CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
            ASSERT_NE(writer.h, INVALID_HANDLE_VALUE) << GetLastError();
            // The three times are creation, last access and last write; null leaves the first two
            // as they are.
            ASSERT_TRUE(SetFileTime(writer.h, nullptr, nullptr, &time)) << GetLastError();
        }
        FileError error = FileError::other;
        File file = File::open(path, error);
        ASSERT_EQ(error, FileError::none);
        FileInfo info;
        ASSERT_EQ(file.stat(info), FileError::none);
        EXPECT_FALSE(info.is_directory);
        EXPECT_EQ(info.size, 70000u);
        EXPECT_EQ(info.mtime, c.expected) << c.ticks_since_1970;
    }
}

TEST(FileRead, ReadsAtTheOffsetAskedAndZeroAtTheEnd) {
    Scratch dir;
    FileError error = FileError::other;
    File file = File::open(dir.write("page.html", "0123456789"), error);
    ASSERT_EQ(error, FileError::none);
    struct Case {
        std::uint64_t offset;
        std::size_t size;
        std::string expected;
    };
    // {8, 100} runs over the end and yields the two bytes left, while {10, 4} starts exactly there
    // and yields none. The offset 1 << 33 has only zeros in its low 32 bits, so if it were cut to
    // that width the read would return "0123".
    const std::vector<Case> cases = {
        {0, 10, "0123456789"}, {3, 4, "3456"}, {8, 100, "89"}, {10, 4, ""}, {1ull << 33, 4, ""},
    };
    // Reads at one offset must not move where the next one starts.
    for (const auto& c : cases) {
        std::string buffer(c.size, '\0');
        std::int64_t n = file.read_at(buffer.data(), buffer.size(), c.offset);
        // A negative count has to stop the test before the cast below turns it into a huge length.
        ASSERT_GE(n, 0) << c.offset;
        EXPECT_EQ(buffer.substr(0, static_cast<std::size_t>(n)), c.expected) << c.offset;
    }
}

TEST(FileRead, AClosedOrMovedFromFileIsNotOpen) {
    Scratch dir;
    FileError error = FileError::other;
    File file = File::open(dir.write("page.html", "x"), error);
    ASSERT_TRUE(file.is_open());
    // Ownership moves to other, and file must report itself closed so that the handle has a single
    // owner.
    File other = std::move(file);
    EXPECT_FALSE(file.is_open());
    EXPECT_TRUE(other.is_open());
    other.close();
    EXPECT_FALSE(other.is_open());
}

TEST(ExecutablePath, IsThisProgramsImage) {
    auto found = executable_path();
    // The variant holds either the path or an error text. The text is fetched only when the
    // assertion fails, which is when the string is the alternative held.
    ASSERT_TRUE(std::holds_alternative<fs::path>(found)) << std::get<std::string>(found);
    const fs::path& path = std::get<fs::path>(found);
    EXPECT_TRUE(path.is_absolute()) << shown(path);
    // Tied to the name of the test program: renaming that means changing this line.
    EXPECT_EQ(path.filename(), fs::path(L"win32_checks.exe"));
    EXPECT_TRUE(fs::is_regular_file(path)) << shown(path);
}

// Each test runs as a process of its own, so the narrowed mask ends with it.
TEST(UsableCpus, AreThoseOfTheAffinityMask) {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) << GetLastError();
    ASSERT_NE(process, 0u);
    // One set bit stands for one CPU, so a mask of 1011 in binary counts as 3.
    EXPECT_EQ(usable_cpus(), static_cast<unsigned>(std::popcount(process)));

    // Keeps only the lowest set bit, as ~process + 1 is the two's complement negative: 1100 in
    // binary gives 0100. The mask was checked to be nonzero, so one CPU remains.
    const DWORD_PTR lowest = process & (~process + 1);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest)) << GetLastError();
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) << GetLastError();
    ASSERT_EQ(process, lowest) << "the system did not keep the narrowed mask";
    // The count has to follow the new mask, so an answer remembered from the first call would fail
    // here.
    EXPECT_EQ(usable_cpus(), 1u);
}

} // namespace
