#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace http {

// memmove with the sizes of header names and values, tens of bytes, done inline: each piece is
// loaded before any is stored, so `from` may overlap `to`, as move_short_test checks.
// Figure: 69 of 4,970 instructions a keep-alive request over memcpy/memmove (bench/callgrind.sh).
inline void move_short(char* to, const char* from, std::size_t size) {
    const auto two_pieces = [to, from, size](auto piece) {
        constexpr std::size_t n = sizeof piece;
        decltype(piece) first;
        decltype(piece) last;
        std::memcpy(&first, from, n);
        std::memcpy(&last, from + size - n, n);
        std::memcpy(to, &first, n);
        std::memcpy(to + size - n, &last, n);
    };
    struct Bytes16 {
        char bytes[16];
    };
    if (size >= 16 && size <= 32) {
        two_pieces(Bytes16{});
    } else if (size >= 8 && size < 16) {
        two_pieces(std::uint64_t{});
    } else if (size >= 4 && size < 8) {
        two_pieces(std::uint32_t{});
    } else {
        std::char_traits<char>::move(to, from, size);
    }
}

} // namespace http
