#pragma once

// Conversions between the program's UTF-8 texts and the UTF-16 that Windows speaks.

#include <string>
#include <string_view>

namespace win32 {

// Ill-formed UTF-8 becomes U+FFFD rather than failing, so a text always gets shown.
std::wstring to_wide(std::string_view utf8);

std::string to_utf8(std::wstring_view wide);

// The system's description of error `code`, in UTF-8, without the trailing period and
// line break; the number alone if the system has no text for it.
std::string error_text(unsigned long code);

} // namespace win32
