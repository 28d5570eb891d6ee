#pragma once

#include <cstddef>
#include <string_view>

namespace http {

// The media type for a file name, chosen by its extension, from its last dot (case-insensitive);
// "application/octet-stream" when the extension is unknown.
std::string_view media_type_for(std::string_view file_name);

// media_type_for over the characters of a native file name, narrow or wide; a character outside
// ASCII is in no known extension.
std::string_view media_type_for_name(const char* name, std::size_t size);
std::string_view media_type_for_name(const wchar_t* name, std::size_t size);

} // namespace http
