#include "platform/file.hpp"

#include <windows.h>

#include <algorithm>

namespace {

HANDLE as_handle(File::native_handle_type h) {
    return static_cast<HANDLE>(h);
}

// FILETIME counts 100 ns ticks from 1601-01-01; whole seconds from 1970 are kept, rounded
// down as for any time before the epoch too.
std::int64_t unix_seconds(const FILETIME& time) {
    constexpr std::int64_t ticks_per_second = 10'000'000;
    constexpr std::int64_t epoch_offset = 11'644'473'600LL * ticks_per_second;
    std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    if (ticks == 0) {
        return 0; // a file system that keeps no time; the epoch stands for none
    }
    std::int64_t since_epoch = ticks - epoch_offset;
    std::int64_t seconds = since_epoch / ticks_per_second;
    if (since_epoch % ticks_per_second < 0) {
        --seconds;
    }
    return seconds;
}

FileError classify_open_error(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE:
        return FileError::not_found;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return FileError::access_denied;
    default:
        return FileError::other;
    }
}

} // namespace

File File::open(const std::filesystem::path& path, FileError& error) {
    File file;
    // Other processes may go on writing, renaming or deleting the file while it is served,
    // as they could on POSIX; backup semantics let a directory open so it can be inspected.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = classify_open_error(GetLastError());
        return file;
    }
    error = FileError::none;
    file.handle_ = h;
    return file;
}

bool File::is_open() const noexcept {
    return as_handle(handle_) != INVALID_HANDLE_VALUE;
}

FileError File::stat(FileInfo& info) const {
    BY_HANDLE_FILE_INFORMATION data{};
    if (!GetFileInformationByHandle(as_handle(handle_), &data)) {
        return FileError::other;
    }
    info.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.mtime = unix_seconds(data.ftLastWriteTime);
    if (!info.is_directory && GetFileType(as_handle(handle_)) != FILE_TYPE_DISK) {
        info.size = 0; // devices and pipes have no length to promise
    }
    return FileError::none;
}

std::int64_t File::read_at(void* buffer, std::size_t size, std::uint64_t offset) const {
    // The offset travels in the OVERLAPPED record, so concurrent reads need no shared
    // file position; the handle is synchronous, so the call completes before returning.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(as_handle(handle_), buffer, want, &got, &at)) {
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return static_cast<std::int64_t>(got);
}

void File::close() noexcept {
    if (is_open()) {
        CloseHandle(as_handle(handle_));
        handle_ = INVALID_HANDLE_VALUE;
    }
}

File::native_handle_type File::release() noexcept {
    native_handle_type h = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return h;
}
