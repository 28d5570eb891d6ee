#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace http {

// The media type for a file name, chosen by its extension (case-insensitive);
// "application/octet-stream" when the extension is unknown.
std::string_view media_type_for(std::string_view file_name);

namespace detail {

// The longest known extension with its dot, ".html" and the like.
inline constexpr std::size_t longest_extension = 5;

constexpr std::uint64_t lower_ascii(std::uint64_t c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// The media type of an extension given as its key: its bytes lower-cased, the dot in the
// lowest byte, and its length in the highest, so two extensions of up to seven bytes are
// equal without case exactly when their keys are. Key 0 is no extension.
std::string_view media_type_for_key(std::uint64_t key);

} // namespace detail

// media_type_for over the characters of a native file name, narrow or wide (a character outside
// ASCII is in no known extension). The extension runs from the last dot, unless a folder
// separator comes after it; as no known extension holds a separator or is longer than
// longest_extension, the name is read backwards in one pass, at most that far, to a dot.
template <class Char> std::string_view media_type_for_name(const Char* name, std::size_t size) {
    const std::size_t most = size < detail::longest_extension ? size : detail::longest_extension;
    std::uint64_t key = 0;
    for (std::size_t length = 1; length <= most; ++length) {
        const auto c = static_cast<std::make_unsigned_t<Char>>(name[size - length]);
        if (c >= 0x80) {
            break;
        }
        key = key << 8 | detail::lower_ascii(c);
        if (c == '.') {
            return detail::media_type_for_key(key | std::uint64_t{length} << 56);
        }
    }
    return detail::media_type_for_key(0);
}

} // namespace http
