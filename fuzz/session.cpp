// Arbitrary bytes as everything a client sends on one connection, then the connection closes.
// Whatever the server writes back must be a sequence of well-framed HTTP/1.1 responses whose
// bodies are exactly as long as they say, and whose file bytes are the page's own.
//
// A response to HEAD announces a Content-Length but carries no body, so the checker has to
// know which responses answer HEAD. It learns that by reading the same input with the same
// request parser the server uses, request by request; a request whose head cannot be parsed
// counts as not HEAD, since the server cannot trust its method either.

#include "http/session.hpp"
#include "http/message.hpp"
#include "http/request_parser.hpp"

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

// For each request the server will read from `input`, in order: whether it is a HEAD whose
// head parsed. The list may run past the requests the server answers, which is harmless.
std::vector<bool> head_requests(std::string_view input) {
    std::vector<bool> heads;
    std::size_t pos = 0;
    for (;;) {
        // Empty lines before a request line are skipped (RFC 9112 section 2.2); a lone CR
        // at the end may still begin one, so it is not a request either.
        while (pos < input.size() &&
               (input[pos] == '\n' || input.substr(pos).starts_with("\r\n"))) {
            pos += input[pos] == '\n' ? 1 : 2;
        }
        if (input.size() - pos <= 1 && (pos == input.size() || input[pos] == '\r')) {
            return heads;
        }
        http::RequestParser parser;
        parser.header_limit(
            static_cast<std::uint32_t>(http::max_header_bytes + http::header_read_slack));
        boost::system::error_code ec;
        pos += parser.put(asio::buffer(input.substr(pos)), ec);
        if (ec == bhttp::error::need_more) {
            return heads; // the client closed mid-head: no answer
        }
        if (ec || !parser.is_header_done()) {
            heads.push_back(false);
            return heads; // answered with an error, then the connection ends
        }
        heads.push_back(parser.head().method == bhttp::verb::head);
        // The body, which the server drains before the next request; an error or the end
        // of the input means nothing after it is answered.
        while (!parser.is_done()) {
            const std::size_t used = parser.put(asio::buffer(input.substr(pos)), ec);
            pos += used;
            if (ec || used == 0) {
                return heads;
            }
        }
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

// Checks every response in `out`; heads[i] tells whether response i answers HEAD.
void check_responses(std::string_view out, const std::vector<bool>& heads) {
    for (std::size_t i = 0; !out.empty(); ++i) {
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
        const bool answers_head = i < heads.size() && heads[i];
        const bool has_body = head.status != 304 && !answers_head;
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
        if (connection && iequals(*connection, "close")) {
            check(out.empty(), "bytes after a response that closed the connection");
        }
    }
}

const std::filesystem::path& index_path() {
    static const TempIndex index;
    return index.file();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path& index = index_path();

    // The same handler as the server's own.
    const http::Handler handler = [&index](http::ResponseWriter& w, const http::Request& r) {
        if (r.path == "/") {
            w.serve_file(r, index);
        } else {
            w.error(404, "404 page not found");
        }
    };

    asio::io_context io;
    boost::beast::test::stream server(io);
    boost::beast::test::stream client(io);
    server.connect(client);
    server.append(input);
    server.close_remote();

    asio::co_spawn(io, http::serve_connection(server, handler), [](std::exception_ptr e) {
        if (e) {
            std::rethrow_exception(e);
        }
    });
    io.run();

    check_responses(client.str(), head_requests(input));
    return 0;
}
