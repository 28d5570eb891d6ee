#include "platform/console.hpp"

#include "text.hpp"

#include <windows.h>

#include <algorithm>

namespace {

void write_all(DWORD which, std::string_view utf8) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || utf8.empty()) {
        return; // nowhere to write, as for a GUI parent that gave the process no streams
    }
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        // A console shows UTF-16 as the same characters whatever its code page.
        std::wstring wide = win32::to_wide(utf8);
        std::wstring_view rest(wide);
        while (!rest.empty()) {
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
            DWORD written = 0;
            if (!WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) {
                return; // nowhere left to report it
            }
            rest.remove_prefix(written);
        }
        return;
    }
    // A file or pipe gets the UTF-8 bytes as they are: no code page, no "\r\n".
    while (!utf8.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(utf8.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle, utf8.data(), chunk, &written, nullptr) || written == 0) {
            return;
        }
        utf8.remove_prefix(written);
    }
}

} // namespace

void write_stdout(std::string_view utf8) {
    write_all(STD_OUTPUT_HANDLE, utf8);
}
void write_stderr(std::string_view utf8) {
    write_all(STD_ERROR_HANDLE, utf8);
}
