// Arbitrary bytes as a request head, fed to the head parser three ways: whole, a byte at a
// time, and in pieces whose sizes the input's first byte picks; then once more whole through
// a parser that has already read a head and was reset. Every way must reach the same verdict,
// take the same bytes and record the same request; a head that is taken must end with its
// empty line, and the request line recorded must be the one the bytes hold.

#include "http/request_parser.hpp"

#include <boost/beast/http/error.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace bhttp = boost::beast::http;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "parser: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

// What one way of feeding the head ended with.
struct Outcome {
    boost::system::error_code verdict;
    std::size_t taken = 0;
    std::string recorded; // the head as the parser recorded it, when taken

    bool operator==(const Outcome&) const = default;
};

std::string record(http::RequestHead& head) {
    std::string out = head.method_text + ' ' + head.target + ' ' + std::to_string(head.version);
    out += " host " + std::to_string(head.host_count) + (head.host_valid ? "+" : "-");
    out += head.keep_alive ? " keep" : " close";
    out += " framing " + std::to_string(static_cast<int>(head.framing.kind)) + ' ' +
           std::to_string(head.framing.length);
    for (const auto field :
         {bhttp::field::transfer_encoding, bhttp::field::expect, bhttp::field::range,
          bhttp::field::if_range, bhttp::field::if_match, bhttp::field::if_none_match,
          bhttp::field::if_modified_since, bhttp::field::if_unmodified_since}) {
        if (const auto value = head.fields.find(field)) {
            out += "\n" + std::string(bhttp::to_string(field)) + ": " + std::string(*value);
        }
    }
    return out;
}

// Feeds `raw` as the connection does: every call gets what earlier calls did not take, with
// the new bytes appended, the pieces ending at each of `ends`.
Outcome feed(http::RequestParser& parser, std::string_view raw,
             const std::vector<std::size_t>& ends) {
    std::string received;
    Outcome outcome;
    outcome.verdict = bhttp::error::need_more;
    for (std::size_t end : ends) {
        received.append(raw.substr(received.size(), end - received.size()));
        boost::system::error_code ec;
        outcome.taken += parser.feed(
            boost::asio::buffer(received.data() + outcome.taken, received.size() - outcome.taken),
            ec);
        if (parser.is_header_done() || (ec && ec != bhttp::error::need_more)) {
            outcome.verdict = ec;
            if (parser.is_header_done()) {
                outcome.recorded = record(parser.head());
            }
            return outcome;
        }
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t step = data[0] % 64 + 1;
    const std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (raw.empty()) {
        return 0;
    }
    std::vector<std::size_t> whole = {raw.size()};
    std::vector<std::size_t> bytes;
    std::vector<std::size_t> pieces;
    for (std::size_t end = 1; end <= raw.size(); ++end) {
        bytes.push_back(end);
    }
    for (std::size_t end = step; end < raw.size(); end += step) {
        pieces.push_back(end);
    }
    pieces.push_back(raw.size());

    http::RequestParser at_once;
    const Outcome expected = feed(at_once, raw, whole);
    http::RequestParser byte_by_byte;
    check(feed(byte_by_byte, raw, bytes) == expected, "byte by byte differs from at once");
    http::RequestParser in_pieces;
    check(feed(in_pieces, raw, pieces) == expected, "in pieces differs from at once");
    at_once.reset();
    check(feed(at_once, raw, whole) == expected, "a reset parser differs from a new one");

    if (!expected.verdict) {
        check(expected.taken >= 4 && raw.substr(0, expected.taken).ends_with("\r\n\r\n"),
              "a head taken without its empty line");
        const std::string_view line = raw.substr(0, raw.find("\r\n"));
        const std::size_t first = line.find(' ');
        const std::size_t second = line.find(' ', first + 1);
        check(first != std::string_view::npos && second != std::string_view::npos,
              "a request line without two spaces taken");
        check(expected.recorded.starts_with(std::string(line.substr(0, second)) + ' '),
              "the method or target recorded is not the request line's");
        check(line.substr(second + 1, 7) == "HTTP/1.", "a version other than HTTP/1.x taken");
    }
    return 0;
}
