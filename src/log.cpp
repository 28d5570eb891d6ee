/*
 * Stamps a message with the local time and passes it on as one finished string, newline included;
 * the fatal path logs the same way before it ends the process.
 */
#include "log.hpp"

#include "platform/console.hpp"
#include "platform/local_time.hpp"

#include <cstdio>
#include <cstdlib>

std::string format_log_line(const std::tm& at, std::string_view message) {
    char stamp[32];
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as "2025/01".
    int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", at.tm_year + 1900,
                          at.tm_mon + 1, at.tm_mday, at.tm_hour, at.tm_min, at.tm_sec);
    std::string line(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
    line += message;
    // Only the last character is looked at: "a\nb" keeps its inner newline and gains one at the
    // end.
    if (line.empty() || line.back() != '\n') {
        line += '\n';
    }
    return line;
}

void log_line(std::string_view message) {
    write_stderr(format_log_line(local_time(std::time(nullptr)), message));
}

void log_fatal(std::string_view message) {
    log_line(message);
    // No clean-up: other threads may still be serving, and nothing needs flushing.
    std::_Exit(1);
}
