// Arbitrary bytes as everything a client sends on one connection, then the connection closes.
// The bytes go through the server's own connection code (http/connection.hpp: the conversation,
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
#include "support/http_reader.hpp"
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
    std::fprintf(stderr, "connection: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) {
        fail(what);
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
    const auto first = support::decimal(content_range.substr(0, dash));
    const auto last = support::decimal(content_range.substr(dash + 1, slash - dash - 1));
    const auto size = support::decimal(content_range.substr(slash + 1));
    check(first && last && size && *size == page.size(), "Content-Range of the wrong size");
    check(*first <= *last && *last < page.size(), "Content-Range outside the page");
    return {static_cast<std::size_t>(*first), static_cast<std::size_t>(*last - *first + 1)};
}

void check_multipart(std::string_view body, std::string_view boundary) {
    std::string why;
    const auto parts = support::read_multipart(body, boundary, &why);
    check(parts.has_value(), why.c_str());
    check(parts->size() >= 2, "multipart body with fewer than two parts");
    for (const support::Part& part : *parts) {
        const auto [offset, length] = page_range(part.content_range);
        check(part.body == page.substr(offset, length), "multipart part differs from the page");
    }
}

// Checks every response in `out` against the server's record of the responses it began.
void check_responses(std::string_view out, const std::vector<http::Answer>& answers) {
    std::size_t count = 0;
    bool closed = false;
    for (; !out.empty(); ++count) {
        check(count < answers.size(), "more responses than the server began");
        support::Response res;
        std::string why = "a response cut short";
        check(support::read_response(out, !answers[count].body_sent, res, &why) ==
                  support::Read::whole,
              why.c_str());
        check(res.status == static_cast<int>(answers[count].status),
              "a status other than the one begun");
        for (const char* name : {"Date", "Content-Length", "Content-Type", "Content-Range",
                                 "Connection", "Last-Modified"}) {
            check(res.count(name) <= 1, "a response field is repeated");
        }
        check(res.header("Date").has_value(), "response without Date");
        check(res.status == 304 || res.header("Content-Length").has_value(),
              "response without Content-Length");
        check(res.status != 304 || !res.header("Content-Length"), "304 with Content-Length");
        const bool has_body = res.status != 304 && answers[count].body_sent;
        const std::string_view body = res.body;
        const std::uint64_t length =
            res.status == 304 ? 0 : std::stoull(*res.header("Content-Length"));

        const bool is_page = res.header("Accept-Ranges").has_value();
        if (is_page && res.status == 200) {
            check(length == page.size(), "whole page with the wrong Content-Length");
            check(!has_body || body == page, "whole page differs from the page");
        } else if (is_page && res.status == 206) {
            const auto type = res.header("Content-Type");
            check(type.has_value(), "206 without Content-Type");
            constexpr std::string_view multipart = "multipart/byteranges; boundary=";
            if (type->starts_with(multipart)) {
                check(!res.header("Content-Range"), "Content-Range on a multipart response");
                if (has_body) {
                    check_multipart(body, std::string_view(*type).substr(multipart.size()));
                }
            } else {
                const auto range = res.header("Content-Range");
                check(range.has_value(), "single-range 206 without Content-Range");
                const auto [offset, size] = page_range(*range);
                check(length == size, "206 Content-Length differs from its Content-Range");
                check(!has_body || body == page.substr(offset, size), "206 body differs");
            }
        }

        const auto connection = res.header("Connection");
        closed = connection && support::iequals(*connection, "close");
        check(!closed || out.empty(), "bytes after a response that closed the connection");
    }
    check(count == answers.size(), "a response begun was not sent whole");
}

// The connection as it ended when a client sent `input` in pieces of `read_size` bytes and
// then closed, the server writing at most `write_size` bytes at a time.
std::shared_ptr<support::Wire> converse(std::string_view input, std::size_t read_size,
                                        std::size_t write_size, http::Worker& worker,
                                        std::vector<http::Answer>* answers = nullptr) {
    support::Wire wire;
    wire.pieces = support::pieces_of(input, read_size);
    wire.write_size = write_size;
    const auto done = support::converse(worker, std::move(wire), answers);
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
    static http::Worker worker(handler); // one loop for every run, as a thread of the server
    constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

    std::vector<http::Answer> answers;
    const std::string whole = converse(input, unlimited, unlimited, worker, &answers)->out;
    check_responses(whole, answers);

    // Each input picks its own cut: reads of 1 to 16 bytes, writes of 1 to 64 bytes or whole.
    const std::size_t mix = std::hash<std::string_view>{}(input);
    const std::size_t read_size = 1 + mix % 16;
    const std::size_t write_size = (mix >> 8) % 5 == 0 ? unlimited : 1 + (mix >> 16) % 64;
    const std::string split = converse(input, read_size, write_size, worker)->out;
    if (normalised(split) != normalised(whole)) {
        print_escaped("read whole", whole);
        print_escaped("read and written in pieces", split);
        std::fprintf(stderr, "reads of %zu bytes, writes of %zu\n", read_size, write_size);
        fail("the answer depends on how the bytes arrive or leave");
    }
    return 0;
}
