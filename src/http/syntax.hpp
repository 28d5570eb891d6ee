#pragma once

// Character classes and small text helpers of HTTP (RFC 9110 section 5.6) and URI
// (RFC 3986 section 2) syntax, shared by every parser in the server.

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace http {

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The value of `text` as 1*DIGIT in decimal, leading zeros allowed: nothing when it is empty,
// holds any other byte (a sign or white space among them) or names a value that `Number`
// cannot hold. Unsigned, as std::from_chars reads a "-" into a signed type.
template <std::unsigned_integral Number>
std::optional<Number> parse_decimal(std::string_view text) {
    Number value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

constexpr bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The value of a hex digit, or -1.
constexpr int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

namespace detail {

enum CharClass : std::uint8_t { tchar = 1, unreserved = 2, sub_delim = 4 };

// One table lookup per character class test, as these run over every request's bytes.
inline constexpr std::array<std::uint8_t, 256> char_classes = [] {
    std::array<std::uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        const bool alnum = is_digit(c) || is_alpha(c);
        if (alnum || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos) {
            table[i] |= tchar; // RFC 9110 section 5.6.2
        }
        if (alnum || std::string_view("-._~").find(c) != std::string_view::npos) {
            table[i] |= unreserved; // RFC 3986 section 2.3
        }
        if (std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos) {
            table[i] |= sub_delim; // RFC 3986 section 2.2
        }
    }
    return table;
}();

constexpr bool has_class(char c, unsigned wanted) {
    return (char_classes[static_cast<unsigned char>(c)] & wanted) != 0;
}

} // namespace detail

// tchar: the characters of a token (RFC 9110 section 5.6.2).
constexpr bool is_tchar(char c) {
    return detail::has_class(c, detail::tchar);
}

bool is_token(std::string_view text);

// SP or HTAB, the white space of OWS and BWS.
constexpr bool is_ows(char c) {
    return c == ' ' || c == '\t';
}

// A byte that may stand in a field value: HTAB, SP, VCHAR or obs-text (RFC 9110 section 5.5).
constexpr bool is_field_value_byte(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
}

// unreserved and sub-delims of RFC 3986 section 2.
constexpr bool is_unreserved(char c) {
    return detail::has_class(c, detail::unreserved);
}
constexpr bool is_sub_delim(char c) {
    return detail::has_class(c, detail::sub_delim);
}

// Equality ignoring ASCII case, as for field names, tokens and range units.
constexpr bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

namespace detail {

// A name to look for without case, given in lower case and at least four bytes long, as
// is_lowercase_of compares a four-byte word at the least; both are checked when compiled.
template <std::size_t N> struct LowerName {
    consteval LowerName(const char (&literal)[N]) {
        static_assert(N - 1 >= 4, "a name to look for is at least four bytes long");
        for (std::size_t i = 0; i < N - 1; ++i) {
            const char c = literal[i];
            if (c >= 'A' && c <= 'Z') {
                throw "a name to look for is given in lower case";
            }
            text[i] = c;
            fold[i] = c >= 'a' && c <= 'z' ? 0x20 : 0;
        }
    }
    char text[N - 1];
    // 0x20 under each letter, so that a byte OR'd with it is the letter only when it is that
    // letter in either case; 0 under anything else, which is then compared as it is.
    char fold[N - 1];
};

} // namespace detail

// iequals(text, lower), compared a word at a time, the last word overlapping the one before, as
// syntax_test checks.
// Figure: 193 of 4,970 instructions a keep-alive request over a byte a step (bench/callgrind.sh).
template <detail::LowerName lower> bool is_lowercase_of(std::string_view text) {
    constexpr std::size_t size = sizeof lower.text;
    if (text.size() != size) {
        return false;
    }
    const auto differs = [text](std::size_t at, auto word) {
        decltype(word) a;
        decltype(word) b;
        decltype(word) fold;
        std::memcpy(&a, text.data() + at, sizeof a);
        std::memcpy(&b, lower.text + at, sizeof b);
        std::memcpy(&fold, lower.fold + at, sizeof fold);
        return ((a | fold) ^ b) != 0;
    };
    if constexpr (size < 8) {
        return !differs(0, std::uint32_t{}) && !differs(size - 4, std::uint32_t{});
    } else {
        for (std::size_t at = 0; at + 8 < size; at += 8) {
            if (differs(at, std::uint64_t{})) {
                return false;
            }
        }
        return !differs(size - 8, std::uint64_t{});
    }
}

// `text` without leading and trailing OWS.
std::string_view trim_ows(std::string_view text);

// Calls `visit` with each non-empty element of a comma-separated list, OWS trimmed
// (RFC 9110 section 5.6.1: empty elements are tolerated).
template <class Visit> void for_each_list_element(std::string_view list, Visit visit) {
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view element = trim_ows(list.substr(0, comma));
        if (!element.empty()) {
            visit(element);
        }
        if (comma == std::string_view::npos) {
            return;
        }
        list.remove_prefix(comma + 1);
    }
}

// True when the list holds `token`, compared without case.
bool list_contains(std::string_view list, std::string_view token);

// Appends `c` as "%XX" with upper-case hex digits.
void append_percent_encoded(std::string& out, char c);

// Appends `text`, each byte that `keep` refuses written as "%XX" (RFC 3986 section 2.1); the
// set kept is the caller's, as each part of a URI, and each place one is written, has its own.
template <std::predicate<char> Keep>
void append_percent_encoded(std::string& out, std::string_view text, Keep keep) {
    for (const char c : text) {
        if (keep(c)) {
            out += c;
        } else {
            append_percent_encoded(out, c);
        }
    }
}

} // namespace http
