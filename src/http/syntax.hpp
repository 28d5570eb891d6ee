#pragma once

// Character classes and small text helpers of HTTP (RFC 9110 section 5.6) and URI
// (RFC 3986 section 2) syntax, shared by every parser in the server.

#include <string>
#include <string_view>

namespace http {

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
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

// tchar: the characters of a token (RFC 9110 section 5.6.2).
constexpr bool is_tchar(char c) {
    return is_digit(c) || is_alpha(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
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
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr bool is_sub_delim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Equality ignoring ASCII case, as for field names, tokens and range units.
bool iequals(std::string_view a, std::string_view b);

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

} // namespace http
