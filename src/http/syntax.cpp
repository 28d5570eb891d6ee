/*
 * Tests, trims and searches text through views of the caller's bytes, and appends percent escapes.
 */
#include "http/syntax.hpp"

#include <algorithm>

namespace http {

bool is_token(std::string_view text) {
    // all_of holds for an empty range, so emptiness is refused first.
    return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar);
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && is_ows(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_ows(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool list_contains(std::string_view list, std::string_view token) {
    bool found = false;
    // The walk cannot stop early, so |= keeps an earlier match.
    for_each_list_element(list,
                          [&](std::string_view element) { found |= iequals(element, token); });
    return found;
}

void append_percent_encoded(std::string& out, char c) {
    constexpr char hex[] = "0123456789ABCDEF";
    // Where char is signed, bytes from 0x80 up would otherwise give a negative index.
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 15];
}

} // namespace http
