#include "http/media_type.hpp"

#include <algorithm>

namespace http {
namespace {

struct KnownType {
    std::string_view extension; // with its dot, in lower case
    std::string_view type;
};

constexpr KnownType known_types[] = {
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
};

// A name ends with an extension that holds its dot first and nowhere else, and no separator,
// exactly when that is the extension from its last dot; so the table is looked up by the
// name's end, and each extension must be such, and lower-case for the comparison below.
static_assert(std::ranges::all_of(known_types, [](const KnownType& known) {
    return known.extension.size() > 1 && known.extension[0] == '.' &&
           std::ranges::all_of(known.extension.substr(1), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}));

// Whether the name of `size` characters at `name` ends with `lower` but for the case of ASCII
// letters.
template <class Char>
bool ends_with_without_case(const Char* name, std::size_t size, std::string_view lower) {
    if (size < lower.size()) {
        return false;
    }
    const Char* end = name + (size - lower.size());
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const Char c = end[i];
        const Char folded = c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c + 32) : c;
        if (folded != static_cast<Char>(lower[i])) {
            return false;
        }
    }
    return true;
}

template <class Char> std::string_view media_type_of(const Char* name, std::size_t size) {
    for (const auto& [extension, type] : known_types) {
        if (ends_with_without_case(name, size, extension)) {
            return type;
        }
    }
    return "application/octet-stream";
}

} // namespace

std::string_view media_type_for(std::string_view file_name) {
    return media_type_of(file_name.data(), file_name.size());
}

std::string_view media_type_for_name(const char* name, std::size_t size) {
    return media_type_of(name, size);
}

std::string_view media_type_for_name(const wchar_t* name, std::size_t size) {
    return media_type_of(name, size);
}

} // namespace http
