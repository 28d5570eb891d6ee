/*
 * Opens files read-only and reads them by position through a descriptor kept in handle_, where a
 * negative value means not open. A failed open sets its error argument and returns a File that is
 * not open. The other calls rely on that handle, so is_open or the error comes first.
 */
#include "platform/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

File File::open(const std::filesystem::path& path, FileError& error) {
    File file;
    int fd;
    do {
        // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        switch (errno) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
            error = FileError::not_found;
            break;
        case EACCES:
        case EPERM:
            error = FileError::access_denied;
            break;
        default:
            error = FileError::other;
        }
        return file;
    }
    error = FileError::none;
    file.handle_ = fd;
    return file;
}

bool File::is_open() const noexcept {
    return handle_ >= 0;
}

FileError File::stat(FileInfo& info) const {
    struct stat st {};
    if (::fstat(handle_, &st) != 0) {
        return FileError::other;
    }
    info.is_directory = S_ISDIR(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mtime = static_cast<std::int64_t>(st.st_mtime);
    if (!info.is_directory && !S_ISREG(st.st_mode)) {
        info.size = 0; // devices and pipes have no length to promise
    }
    return FileError::none;
}

std::int64_t File::read_at(void* buffer, std::size_t size, std::uint64_t offset) const {
    ssize_t n;
    do {
        // pread leaves the descriptor's own position alone. It may return fewer bytes than asked,
        // 0 at the end of the file and -1 on failure.
        n = ::pread(handle_, buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n;
}

void File::close() noexcept {
    if (handle_ >= 0) {
        ::close(handle_);
        handle_ = -1;
    }
}

// The caller now owns the descriptor and must close it; close() here then does nothing.
File::native_handle_type File::release() noexcept {
    int fd = handle_;
    handle_ = -1;
    return fd;
}
