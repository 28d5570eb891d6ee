#pragma once

#include <string_view>

namespace http {

// The media type for a file name, chosen by its extension (case-insensitive);
// "application/octet-stream" when the extension is unknown.
std::string_view media_type_for(std::string_view file_name);

} // namespace http
