#pragma once

#include <ctime>
#include <string>
#include <string_view>

// The process-wide log: one line per entry on standard error, "YYYY/MM/DD HH:MM:SS message",
// in local time, with no levels.

// The line for `message` at the broken-down local time `at`, ending in exactly one newline.
std::string format_log_line(const std::tm& at, std::string_view message);

// Writes one log line stamped with the current local time, in a single write.
void log_line(std::string_view message);

// Logs `message` and ends the process at once with status 1.
[[noreturn]] void log_fatal(std::string_view message);
