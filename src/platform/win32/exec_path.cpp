#include "platform/exec_path.hpp"

#include "text.hpp"

#include <windows.h>

#include <utility>

std::variant<std::filesystem::path, std::string> executable_path() {
    // The loader's own record of the image, independent of argv[0] and the working
    // directory; kept wide, since the ANSI form would lose letters outside the code page.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return "GetModuleFileNameW: " + win32::error_text(GetLastError());
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(std::move(buffer));
        }
        // A full buffer means the name was cut short; no path is longer than 32767 units.
        if (buffer.size() > 32768) {
            return "GetModuleFileNameW: " + win32::error_text(ERROR_INSUFFICIENT_BUFFER);
        }
        buffer.resize(buffer.size() * 2);
    }
}
