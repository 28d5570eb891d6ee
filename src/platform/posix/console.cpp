/*
 * Writes text straight to the standard streams, unbuffered, dropping the rest on an error.
 */
#include "platform/console.hpp"

#include <cerrno>
#include <unistd.h>

namespace {

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // nowhere left to report it
        }
        // A write may be partial: if 3 of 10 bytes went out, the next pass sends 7.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

void write_stdout(std::string_view utf8) {
    write_all(STDOUT_FILENO, utf8);
}
void write_stderr(std::string_view utf8) {
    write_all(STDERR_FILENO, utf8);
}
