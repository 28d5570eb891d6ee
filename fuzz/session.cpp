// Arbitrary bytes as everything a client sends on one connection, then the connection closes.
// The bytes go through the server's own connection code (http/worker.hpp: the conversation,
// the pumps, the end-of-turn hold, draining) over an in-memory stream. Whatever the server
// writes back must be a sequence of well-framed HTTP/1.1 responses whose bodies are exactly as
// long as they say, and whose file bytes are the page's own; the server must read the
// client's bytes to their end and close; and the answer must not depend on how the bytes
// arrive or how the server's writes are cut, so the same input is served again with reads
// split and writes cut at sizes the input itself picks.
//
// A response to HEAD announces a Content-Length but carries no body; the server's record of
// the responses it began says which ones carry their body.

#include "server.hpp"
#include "support/memory_stream.hpp"
#include "support/page_dir.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Long enough for several ranges, short enough to compare byte by byte.
constexpr std::string_view page = "<!DOCTYPE html>\n<html><head><title>fuzz</title></head>\n"
                                  "<body><p>0123456789abcdefg</p></body></html>\n";
static_assert(page.size() == 100);

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "session: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

bool is_tchar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

// A field value may hold visible characters, spaces, tabs and obs-text, never CR, LF or NUL.
bool is_field_value(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch == '\t' ? ' ' : ch);
        return c >= 0x20 && c != 0x7f;
    });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    if (s.empty() || s.size() > 18) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Takes the text up to the next CRLF off the front of `rest`.
std::string_view take_line(std::string_view& rest) {
    const std::size_t end = rest.find("\r\n");
    check(end != std::string_view::npos, "a line does not end in CRLF");
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    return line;
}

struct Head {
    unsigned status = 0;
    std::vector<std::pair<std::string_view, std::string_view>> fields;

    std::optional<std::string_view> find(std::string_view name) const {
        std::optional<std::string_view> found;
        for (const auto& [n, v] : fields) {
            if (iequals(n, name)) {
                check(!found, "a response field is repeated");
                found = v;
            }
        }
        return found;
    }
};

Head take_head(std::string_view& rest) {
    Head head;
    const std::string_view status_line = take_line(rest);
    check(status_line.size() >= 13 && status_line.starts_with("HTTP/1.1 ") &&
              status_line[12] == ' ',
          "malformed status line");
    const auto status = parse_decimal(status_line.substr(9, 3));
    check(status && *status >= 100 && *status <= 599, "malformed status code");
    head.status = static_cast<unsigned>(*status);
    check(is_field_value(status_line.substr(13)), "malformed reason phrase");
    for (;;) {
        const std::string_view line = take_line(rest);
        if (line.empty()) {
            return head;
        }
        const std::size_t colon = line.find(':');
        check(colon != std::string_view::npos, "a header line has no colon");
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        check(is_token(name), "a field name is not a token");
        check(is_field_value(value), "a field value holds a control character");
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        head.fields.emplace_back(name, value);
    }
}

// "bytes first-last/size" for the page, as an offset and a length inside it.
std::pair<std::size_t, std::size_t> page_range(std::string_view content_range) {
    check(content_range.starts_with("bytes "), "Content-Range without the bytes unit");
    content_range.remove_prefix(6);
    const std::size_t dash = content_range.find('-');
    const std::size_t slash = content_range.find('/');
    check(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash,
          "malformed Content-Range");
    const auto first = parse_decimal(content_range.substr(0, dash));
    const auto last = parse_decimal(content_range.substr(dash + 1, slash - dash - 1));
    const auto size = parse_decimal(content_range.substr(slash + 1));
    check(first && last && size && *size == page.size(), "Content-Range of the wrong size");
    check(*first <= *last && *last < page.size(), "Content-Range outside the page");
    return {static_cast<std::size_t>(*first), static_cast<std::size_t>(*last - *first + 1)};
}

void check_multipart(std::string_view body, std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    std::size_t parts = 0;
    for (;;) {
        if (parts > 0) {
            check(body.starts_with("\r\n"), "multipart part not followed by CRLF");
            body.remove_prefix(2);
        }
        check(body.starts_with(delimiter), "multipart delimiter missing");
        body.remove_prefix(delimiter.size());
        if (body.starts_with("--")) {
            check(body == "--\r\n", "bytes after the closing delimiter");
            break;
        }
        check(body.starts_with("\r\n"), "multipart delimiter line not ended");
        body.remove_prefix(2);
        std::optional<std::string_view> range;
        for (;;) {
            const std::string_view line = take_line(body);
            if (line.empty()) {
                break;
            }
            if (iequals(line.substr(0, line.find(':')), "Content-Range")) {
                range = line.substr(line.find(':') + 2);
            }
        }
        check(range.has_value(), "multipart part without Content-Range");
        const auto [offset, length] = page_range(*range);
        check(body.substr(0, length) == page.substr(offset, length),
              "multipart part differs from the page");
        body.remove_prefix(length);
        ++parts;
    }
    check(parts >= 2, "multipart body with fewer than two parts");
}

// Checks every response in `out` against the server's record of the responses it began.
void check_responses(std::string_view out, const std::vector<http::Answer>& answers) {
    std::size_t count = 0;
    bool closed = false;
    for (; !out.empty(); ++count) {
        check(count < answers.size(), "more responses than the server began");
        const Head head = take_head(out);
        check(head.find("Date").has_value(), "response without Date");
        const auto length_text = head.find("Content-Length");
        std::uint64_t length = 0;
        if (head.status == 304) {
            check(!length_text, "304 with Content-Length");
        } else {
            check(length_text.has_value(), "response without Content-Length");
            const auto parsed = parse_decimal(*length_text);
            check(parsed.has_value(), "malformed Content-Length");
            length = *parsed;
        }
        check(head.status == answers[count].status, "a status other than the one begun");
        const bool has_body = head.status != 304 && answers[count].body_sent;
        if (has_body) {
            check(length <= out.size(), "body shorter than its Content-Length");
        }
        const std::string_view body = has_body ? out.substr(0, length) : std::string_view{};
        out.remove_prefix(body.size());

        const bool is_page = head.find("Accept-Ranges").has_value();
        if (is_page && head.status == 200) {
            check(length == page.size(), "whole page with the wrong Content-Length");
            check(!has_body || body == page, "whole page differs from the page");
        } else if (is_page && head.status == 206) {
            const auto type = head.find("Content-Type");
            check(type.has_value(), "206 without Content-Type");
            constexpr std::string_view multipart = "multipart/byteranges; boundary=";
            if (type->starts_with(multipart)) {
                check(!head.find("Content-Range"), "Content-Range on a multipart response");
                if (has_body) {
                    check_multipart(body, type->substr(multipart.size()));
                }
            } else {
                const auto range = head.find("Content-Range");
                check(range.has_value(), "single-range 206 without Content-Range");
                const auto [offset, size] = page_range(*range);
                check(length == size, "206 Content-Length differs from its Content-Range");
                check(!has_body || body == page.substr(offset, size), "206 body differs");
            }
        }

        const auto connection = head.find("Connection");
        closed = connection && iequals(*connection, "close");
        if (closed) {
            check(out.empty(), "bytes after a response that closed the connection");
        }
    }
    check(count == answers.size(), "a response begun was not sent whole");
}

// The connection as it ended when a client sent `input` in pieces of `read_size` bytes and
// then closed, the server writing at most `write_size` bytes at a time.
std::shared_ptr<support::Wire> converse(std::string_view input, std::size_t read_size,
                                        std::size_t write_size, const http::Handler& handler,
                                        std::vector<http::Answer>* answers = nullptr) {
    support::Wire wire;
    wire.pieces = support::pieces_of(input, read_size);
    wire.write_size = write_size;
    const auto done = support::converse(handler, std::move(wire), answers);
    check(done->closed, "the connection was left open after the client closed");
    check(done->unread() == 0, "the connection closed before the client's bytes were read");
    check(!done->wrote_after_half_close, "a write after the connection was half-closed");
    return done;
}

// Replaces every occurrence of `what` in `text` with `with`.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// A conversation without what differs from run to run: the Date value (the clock may tick
// between runs) and each multipart boundary, which is random.
std::string normalised(std::string out) {
    constexpr std::string_view date = "\r\nDate: ";
    for (std::size_t at = out.find(date); at != std::string::npos;
         at = out.find(date, at + date.size())) {
        const std::size_t value = at + date.size();
        const std::size_t end = out.find("\r\n", value);
        if (end == std::string::npos) {
            break;
        }
        out.replace(value, end - value, "-");
    }
    constexpr std::string_view parameter = "boundary=";
    for (std::size_t at = out.find(parameter); at != std::string::npos;
         at = out.find(parameter, at + 1)) {
        const std::string boundary = out.substr(at + parameter.size(), 32);
        if (boundary.size() == 32 && std::all_of(boundary.begin(), boundary.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) != 0;
            })) {
            replace_all(out, boundary, "BOUNDARY");
        }
    }
    return out;
}

void print_escaped(const char* label, std::string_view text) {
    std::fprintf(stderr, "%s (%zu bytes):\n", label, text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            std::fputs("\\n\n", stderr);
        } else if (c == '\r') {
            std::fputs("\\r", stderr);
        } else if (c < 0x20 || c >= 0x7f || c == '\\') {
            std::fprintf(stderr, "\\x%02x", c);
        } else {
            std::fputc(c, stderr);
        }
    }
    std::fputs("\n", stderr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    static const support::PageDir dir("pageserver-fuzz", page);
    static const http::Handler handler = RootPageHandler(dir.index());
    constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

    std::vector<http::Answer> answers;
    const std::string whole = converse(input, unlimited, unlimited, handler, &answers)->out;
    check_responses(whole, answers);

    // Each input picks its own cut: reads of 1 to 16 bytes, writes of 1 to 64 bytes or whole.
    const std::size_t mix = std::hash<std::string_view>{}(input);
    const std::size_t read_size = 1 + mix % 16;
    const std::size_t write_size = (mix >> 8) % 5 == 0 ? unlimited : 1 + (mix >> 16) % 64;
    const std::string split = converse(input, read_size, write_size, handler)->out;
    if (normalised(split) != normalised(whole)) {
        print_escaped("read whole", whole);
        print_escaped("read and written in pieces", split);
        std::fprintf(stderr, "reads of %zu bytes, writes of %zu\n", read_size, write_size);
        fail("the answer depends on how the bytes arrive or leave");
    }
    return 0;
}
