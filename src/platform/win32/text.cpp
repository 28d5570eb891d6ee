/*
 * Converts between UTF-8 and UTF-16 in two passes, one to measure and one to fill, and describes
 * system errors in UTF-8 by way of to_utf8. Both conversions return an empty string on failure as
 * well as for empty input.
 */
#include "text.hpp"

#include <windows.h>

#include <climits>

namespace win32 {

std::wstring to_wide(std::string_view utf8) {
    // The API takes lengths as int and treats a length of zero as an error.
    if (utf8.empty() || utf8.size() > INT_MAX) {
        return {};
    }
    int size = static_cast<int>(utf8.size());
    // With an explicit length no terminator is counted, so n is exactly the result's size.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (n <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
    return wide;
}

std::string to_utf8(std::wstring_view wide) {
    if (wide.empty() || wide.size() > INT_MAX) {
        return {};
    }
    int size = static_cast<int>(wide.size());
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        return {};
    }
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
    return utf8;
}

std::string error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    // The wide form, because the ANSI one would hand back the local code page's bytes.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n == 0 || buffer == nullptr) {
        return "error " + std::to_string(code);
    }
    std::wstring_view text(buffer, n);
    // For "Denied.\r\n" the line break goes first, which exposes the period to the check below.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.remove_suffix(1);
    }
    if (!text.empty() && text.back() == L'.') {
        text.remove_suffix(1);
    }
    // The view points into buffer, so it is converted before LocalFree.
    std::string utf8 = to_utf8(text);
    LocalFree(buffer);
    return utf8.empty() ? "error " + std::to_string(code) : utf8;
}

} // namespace win32
