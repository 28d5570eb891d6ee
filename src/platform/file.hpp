#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

// Read-only file handles and the three ways opening one can fail, as clients see them.

enum class FileError {
    none,
    not_found,     // no such file, or a path component is missing or not a directory
    access_denied, // permission refused, or the file is locked by another process
    other,
};

struct FileInfo {
    bool is_directory = false;
    std::uint64_t size = 0;
    std::int64_t mtime = 0; // whole seconds since 1970-01-01T00:00:00Z, rounded down
};

class File {
public:
#ifdef _WIN32
    using native_handle_type = void*;
#else
    using native_handle_type = int;
#endif

    File() = default;
    File(File&& other) noexcept : handle_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        close();
    }

    // Opens `path` for reading; a directory opens too, so that it can be inspected.
    static File open(const std::filesystem::path& path, FileError& error);

    bool is_open() const noexcept;
    native_handle_type native_handle() const noexcept {
        return handle_;
    }

    // Kind, size and modification time of the open file; other on failure.
    FileError stat(FileInfo& info) const;

    // Reads up to `size` bytes at `offset`; 0 means end of file, -1 an error.
    std::int64_t read_at(void* buffer, std::size_t size, std::uint64_t offset) const;

    void close() noexcept;

private:
    native_handle_type release() noexcept;
#ifdef _WIN32
    native_handle_type handle_ = reinterpret_cast<void*>(-1);
#else
    native_handle_type handle_ = -1;
#endif
};
