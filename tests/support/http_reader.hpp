#pragma once

// Reads the server's responses back from raw bytes, strictly, for the unit tests, the
// end-to-end tests and the fuzz targets alike.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

inline bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

struct Response {
    int status = 0;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of header `name`, compared without case; nothing if absent.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (iequals(key, name)) {
                return value;
            }
        }
        return std::nullopt;
    }
    std::size_t count(std::string_view name) const {
        return static_cast<std::size_t>(std::count_if(
            headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
    }
};

enum class Read {
    whole, // a response was read and taken off the bytes
    more,  // the bytes end inside a response
    bad,   // the bytes are not a well-formed response
};

// A decimal number of at most 18 digits.
inline std::optional<std::uint64_t> decimal(std::string_view s) {
    if (s.empty() || s.size() > 18 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : s) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

namespace detail {

inline bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// Visible characters, spaces, tabs and obs-text; never CR, LF, NUL or DEL.
inline bool is_field_value(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch == '\t' ? ' ' : ch);
        return c >= 0x20 && c != 0x7f;
    });
}

inline Read bad(std::string* why, const char* what) {
    if (why != nullptr) {
        *why = what;
    }
    return Read::bad;
}

} // namespace detail

// Reads the HTTP/1.1 response at the front of `bytes` into `out`: a status line, header
// fields that are tokens with clean values, and as many body bytes as Content-Length says,
// none for an answer to HEAD (`head_only`) or a 304. `why` says what was wrong with a bad one.
inline Read read_response(std::string_view& bytes, bool head_only, Response& out,
                          std::string* why = nullptr) {
    using namespace detail;
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        return Read::more;
    }
    out = {};
    std::string_view head = bytes.substr(0, end + 2);
    auto take_line = [&head] {
        const std::size_t eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol + 2);
        return line;
    };
    const std::string_view status_line = take_line();
    if (status_line.size() < 13 || !status_line.starts_with("HTTP/1.1 ") ||
        status_line[12] != ' ' || !support::decimal(status_line.substr(9, 3)) ||
        !is_field_value(status_line.substr(13))) {
        return bad(why, "malformed status line");
    }
    out.status_line = status_line;
    out.status = static_cast<int>(*support::decimal(status_line.substr(9, 3)));
    while (!head.empty()) {
        const std::string_view line = take_line();
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon)) ||
            !is_field_value(line.substr(colon + 1))) {
            return bad(why, "malformed header line");
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        out.headers.emplace_back(line.substr(0, colon), value);
    }
    std::uint64_t length = 0;
    if (const auto text = out.header("Content-Length"); text && !head_only && out.status != 304) {
        const auto parsed = support::decimal(*text);
        if (!parsed) {
            return bad(why, "malformed Content-Length");
        }
        length = *parsed;
    }
    if (bytes.size() - end - 4 < length) {
        return Read::more;
    }
    out.body = bytes.substr(end + 4, length);
    bytes.remove_prefix(end + 4 + length);
    return Read::whole;
}

struct Part {
    std::string content_type;
    std::string content_range;
    std::string body;
};

// The parts of a multipart/byteranges `body` delimited by `boundary`: each a delimiter line,
// Content-Type and Content-Range, an empty line and its bytes, then the closing delimiter
// and nothing after it. Nothing, and `why`, when the body is not exactly that.
inline std::optional<std::vector<Part>>
read_multipart(std::string_view body, std::string_view boundary, std::string* why = nullptr) {
    const std::string delimiter = "--" + std::string(boundary);
    auto fail = [why](const char* what) -> std::optional<std::vector<Part>> {
        detail::bad(why, what);
        return std::nullopt;
    };
    std::vector<Part> parts;
    if (!body.starts_with(delimiter + "\r\n")) {
        return fail("multipart body does not begin with its delimiter");
    }
    body.remove_prefix(delimiter.size() + 2);
    for (;;) {
        const std::size_t head_end = body.find("\r\n\r\n");
        if (head_end == std::string_view::npos) {
            return fail("part without an empty line after its fields");
        }
        Part part;
        std::string_view head = body.substr(0, head_end + 2);
        while (!head.empty()) {
            const std::string_view line = head.substr(0, head.find("\r\n"));
            head.remove_prefix(line.size() + 2);
            if (line.starts_with("Content-Type: ")) {
                part.content_type = line.substr(14);
            } else if (line.starts_with("Content-Range: ")) {
                part.content_range = line.substr(15);
            } else {
                return fail("unexpected field in a part");
            }
        }
        body.remove_prefix(head_end + 4);
        const std::size_t next = body.find("\r\n" + delimiter);
        if (next == std::string_view::npos) {
            return fail("part without a delimiter after it");
        }
        part.body = body.substr(0, next);
        parts.push_back(std::move(part));
        body.remove_prefix(next + 2 + delimiter.size());
        if (body == "--\r\n") {
            return parts;
        }
        if (!body.starts_with("\r\n")) {
            return fail("delimiter followed by other bytes");
        }
        body.remove_prefix(2);
    }
}

} // namespace support
