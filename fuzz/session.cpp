// Arbitrary bytes as everything a client sends on one connection, then the connection closes.
// Whatever the server writes back must be a sequence of well-framed HTTP/1.1 responses whose
// bodies are exactly as long as they say, and whose file bytes are the page's own; and it must
// not depend on how the bytes arrive, so the same input is served again one byte per read.
//
// A response to HEAD announces a Content-Length but carries no body, so the checker has to
// know which responses answer HEAD. It learns that by walking the input the way the server
// does, with the server's own head parser and body reader, request by request; a request
// whose head cannot be parsed counts as not HEAD, since the server cannot trust its method
// either.

#include "http/session.hpp"
#include "http/message.hpp"
#include "http/request_body.hpp"
#include "http/request_parser.hpp"
#include "server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Long enough for several ranges, short enough to compare byte by byte.
constexpr std::string_view page = "<!DOCTYPE html>\n<html><head><title>fuzz</title></head>\n"
                                  "<body><p>0123456789abcdefg</p></body></html>\n";
static_assert(page.size() == 100);

// A fixed modification time lets the corpus hit the conditional requests exactly:
// Sun, 06 Nov 1994 08:49:37 GMT.
constexpr std::int64_t page_mtime = 784111777;

// The split run costs a trip through the event loop per read. Up to this many bytes it reads
// one byte at a time; a longer input (only with a -max_len above the default) is read in as
// many equal pieces, so a single execution stays fast.
constexpr std::size_t max_split_reads = 4096;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "session: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

// The page in a directory of its own, removed again when the process ends.
class TempIndex {
public:
    TempIndex() {
        dir_ = std::filesystem::temp_directory_path() /
               ("pageserver-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        file_ = dir_ / "index.html";
        std::ofstream(file_, std::ios::binary).write(page.data(), page.size());
        std::filesystem::last_write_time(
            file_, std::chrono::file_clock::from_sys(
                       std::chrono::sys_seconds(std::chrono::seconds(page_mtime))));
    }
    TempIndex(const TempIndex&) = delete;
    TempIndex& operator=(const TempIndex&) = delete;
    ~TempIndex() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path file_;
};

// The requests the server will read from an input, in order.
struct Requests {
    // Whether each answers HEAD. The last may not have arrived whole, and may be answered
    // or not.
    std::vector<bool> head;
    // How many arrived whole, so that they must be answered: the head ended, and the body
    // ended too unless the head failed or the body is bad.
    std::size_t whole = 0;
};

Requests read_requests(std::string_view input) {
    // The parser may rewrite a request line's version in place, as it does in the server's
    // buffer.
    std::string bytes(input);
    Requests requests;
    std::size_t pos = 0;
    for (;;) {
        pos += http::detail::leading_empty_lines(std::string_view(bytes).substr(pos));
        const std::size_t left = bytes.size() - pos;
        // A lone CR at the end may still begin a request line, so it is not answered either.
        if (left == 0 || (left == 1 && bytes[pos] == '\r')) {
            return requests;
        }
        const std::size_t start = pos;
        http::RequestParser parser;
        boost::system::error_code ec;
        for (;;) {
            const std::size_t used =
                parser.feed(asio::buffer(bytes.data() + pos, bytes.size() - pos), ec);
            pos += used;
            if (parser.is_header_done() || ec != bhttp::error::need_more) {
                break;
            }
            if (used == 0) {
                return requests; // the client closed mid-head: no answer
            }
        }
        if (ec) {
            // Answered with an error, after which the connection ends. A head can fail
            // before its end has arrived, and then whether it is answered before the client
            // leaves depends on how much of it the server had.
            requests.head.push_back(false);
            if (bytes.find("\r\n\r\n", start) != std::string::npos) {
                ++requests.whole;
            }
            return requests;
        }
        const http::RequestHead& head = parser.head();
        requests.head.push_back(head.method == bhttp::verb::head);
        if (head.chunked || head.content_length.value_or(0) > 0) {
            // Read past before the next request, unless the answer closes the connection
            // first; then nothing after it matters.
            http::BodySkipper body = head.chunked
                                         ? http::BodySkipper::chunked()
                                         : http::BodySkipper::with_length(*head.content_length);
            pos += body.feed(std::string_view(bytes).substr(pos));
            switch (body.status()) {
            case http::BodySkipper::Status::more:
                return requests; // the client closed inside the body
            case http::BodySkipper::Status::bad:
                ++requests.whole; // answered with an error, and the connection ends
                return requests;
            case http::BodySkipper::Status::done:
                break;
            }
        }
        ++requests.whole;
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

// Checks every response in `out` against the requests they answer.
void check_responses(std::string_view out, const Requests& requests) {
    std::size_t count = 0;
    bool closed = false;
    for (; !out.empty(); ++count) {
        check(count < requests.head.size(), "more responses than requests");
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
        const bool has_body = head.status != 304 && !requests.head[count];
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
    // A connection left open was read to its end, so every request that arrived whole has
    // its answer.
    check(closed || count == requests.whole, "a request that arrived whole went unanswered");
}

// Everything the server writes back to a client that sends `input` and then closes, the
// server taking at most `read_size` bytes per read.
std::string converse(std::string_view input, std::size_t read_size, const http::Handler& handler) {
    asio::io_context io;
    boost::beast::test::stream server(io);
    boost::beast::test::stream client(io);
    server.connect(client);
    server.read_size(read_size);
    server.append(input);
    server.close_remote();
    asio::co_spawn(io, http::serve_connection(server, handler), [](std::exception_ptr e) {
        if (e) {
            std::rethrow_exception(e);
        }
    });
    io.run();
    return client.str();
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

const std::filesystem::path& index_path() {
    static const TempIndex index;
    return index.file();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    static const http::Handler handler = RootPageHandler(index_path());

    const std::string whole = converse(input, std::numeric_limits<std::size_t>::max(), handler);
    check_responses(whole, read_requests(input));

    const std::size_t piece =
        std::max<std::size_t>(1, (size + max_split_reads - 1) / max_split_reads);
    const std::string split = converse(input, piece, handler);
    if (normalised(split) != normalised(whole)) {
        print_escaped("read whole", whole);
        print_escaped("read in pieces", split);
        fail("the answer depends on how the request bytes arrive");
    }
    return 0;
}
