#include "http/media_type.hpp"
#include "http/syntax.hpp"

#include <array>
#include <utility>

namespace http {

std::string_view media_type_for(std::string_view file_name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> table{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".avif", "image/avif"},
        {".ico", "image/x-icon"},
        {".pdf", "application/pdf"},
        {".wasm", "application/wasm"},
    }};
    // The extension: from the last dot, unless a folder separator comes after it.
    std::size_t dot = file_name.size();
    while (dot > 0 && file_name[dot - 1] != '.' && file_name[dot - 1] != '/' &&
           file_name[dot - 1] != '\\') {
        --dot;
    }
    if (dot == 0 || file_name[dot - 1] != '.') {
        return "application/octet-stream";
    }
    const std::string_view ext = file_name.substr(dot - 1);
    for (const auto& [known, type] : table) {
        if (iequals(known, ext)) {
            return type;
        }
    }
    return "application/octet-stream";
}

} // namespace http
