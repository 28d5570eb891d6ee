/*
 * Checks the parser of request heads and the body framing decided from them: which heads are
 * taken, with what error the others are refused, and what body is to follow. The feed helpers play
 * the connection, handing over bytes in pieces and offering again what a call did not take.
 * Several tests repeat their rows over different cuts, because the verdict must not depend on
 * them. Once a head is taken, the tests read it through head(), and check_framing sorts it into
 * acceptable, bad request or not implemented.
 */
#include "http/request_parser.hpp"

#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using http::Framing;
using http::RequestParser;

// Feeds `raw` to `parser` as the connection feeds a head: the bytes arrive in pieces ending at
// each of `ends` (ascending, the last one raw.size()), and every call is given the bytes that
// earlier calls did not take, with the new ones appended. The error that ended the head, if
// any, and error::need_more when the bytes ran out first; `taken` is what the calls took.
error_code feed(RequestParser& parser, const std::string& raw, const std::vector<std::size_t>& ends,
                std::size_t& taken) {
    std::string received;
    taken = 0;
    for (std::size_t end : ends) {
        // The bytes received so far tell where to go on in raw: ends of 3 and 10 append bytes 0 to
        // 2, then 3 to 9. A smaller end after a larger one would make the unsigned count wrap,
        // hence the ascending order.
        received.append(raw, received.size(), end - received.size());
        error_code ec;
        // append may have moved the string, so the pointer is made afresh for every call, and the
        // parser cannot count on earlier bytes keeping their address.
        taken +=
            parser.feed(boost::asio::buffer(received.data() + taken, received.size() - taken), ec);
        // need_more only asks for the next piece. A finished head returns ec as the parser left
        // it, and any other error is final.
        if (parser.is_header_done() || (ec && ec != bhttp::error::need_more)) {
            return ec;
        }
    }
    return bhttp::error::need_more;
}

// The same, with pieces of `step` bytes.
error_code feed(RequestParser& parser, const std::string& raw, std::size_t step) {
    std::vector<std::size_t> ends;
    // Ten bytes by 4 give the ends 4, 8 and 10. An end equal to the size is left to the line after
    // the loop, so eight bytes by 4 give 4 and 8 without an empty last piece. A step of 0 would
    // never finish.
    for (std::size_t end = step; end < raw.size(); end += step) {
        ends.push_back(end);
    }
    ends.push_back(raw.size());
    // This overload drops the count; tests that compare it call the other one.
    std::size_t taken = 0;
    return feed(parser, raw, ends, taken);
}

// `raw` with its line ends and other control bytes escaped, for messages.
std::string escaped(const std::string& raw) {
    std::string out;
    for (char c : raw) {
        // A plain char may be negative for bytes from 0x80 up, which would break the range test
        // and the digit lookup below.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || byte >= 0x7f) {
            // The high four bits come first, then the low four, so 0x7f is written as \x7f. The
            // first digit is made a string because adding a char to a literal would only move its
            // pointer.
            out += "\\x" + std::string(1, "0123456789abcdef"[byte >> 4]) +
                   "0123456789abcdef"[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// Every way the table's heads are cut into reads: at once, byte by byte and at each single cut.
std::vector<std::vector<std::size_t>> every_arrival(std::size_t size) {
    // The empty second entry is filled with every end by the next loop. A size of 3 gives {3}, {1,
    // 2, 3}, {1, 3} and {2, 3}, or size + 1 ways in all.
    std::vector<std::vector<std::size_t>> arrivals = {{size}, {}};
    for (std::size_t end = 1; end <= size; ++end) {
        arrivals[1].push_back(end);
    }
    // The cuts run from 1 to size - 1, so both pieces hold at least one byte.
    for (std::size_t cut = 1; cut < size; ++cut) {
        arrivals.push_back({cut, size});
    }
    return arrivals;
}

TEST(RequestParser, TheVerdictDoesNotDependOnHowTheBytesArrive) {
    struct Case {
        std::string raw;
        error_code verdict; // none: a head, taken up to its empty line
    };
    // A default error_code means success and converts to false.
    const error_code ok;
    // The verdict falls as soon as the bytes settle it: a lone CR at the end may still become the
    // empty line and waits, but CR followed by X cannot. When two framing fields conflict, the
    // later one names the error, so Content-Length before Transfer-Encoding gives
    // bad_transfer_encoding and the reverse order bad_content_length. A missing Host is no parse
    // error; check_framing looks for it. Rows with a NUL pass their length, since a plain literal
    // would end there.
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", ok},
        {"GET / HTTP/1.0\r\n\r\n", ok},
        {"GET / HTTP/1.5\r\nHost: a\r\n\r\n", ok}, // a later HTTP/1.x is read as 1.1
        {"GET / HTTP/1.9\r\n\r\n", ok},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", ok},
        {"GET /?\xff HTTP/1.1\r\nHost: a\r\nX: \xff\xfe\r\nY:\r\nZ: a\tb \r\n\r\n", ok},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\n\r\n", ok},
        {"GET /\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87 HTTP/1.1\r\nHost: a\r\n"
         "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\t\xc3\xa9t\xc3\xa9\r\n\r\n",
         ok},
        // Unfinished heads wait for more.
        {"GET / HT", bhttp::error::need_more},
        {"GET / HTTP/1.1\r\nHost: a\r\n", bhttp::error::need_more},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r", bhttp::error::need_more},
        // A line ends with CRLF only: a bare LF or CR is refused wherever it stands.
        {"GET / HTTP/1.0\n\n", bhttp::error::bad_line_ending},
        {"GET / HTTP/1.1\nHost: a\n\n", bhttp::error::bad_line_ending},
        {"GET / HTTP/1.1\r\nHost: a\r\n\n", bhttp::error::bad_line_ending},
        {"GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", bhttp::error::bad_line_ending},
        {"GET / HTTP/1.1\r\nHost: a\r\nX:\n\r\n", bhttp::error::bad_line_ending},
        {"GET / HTTP/1.1\r\nHost: a\rX: y\r\n\r\n", bhttp::error::bad_line_ending},
        {"GET / HTTP/1.1\r\r\n", bhttp::error::bad_line_ending},
        {"GET / HTTP/1.1\r\nHost: a\r\n\rX", bhttp::error::bad_line_ending},
        // The request line.
        {"GARBAGE\r\n\r\n", bhttp::error::bad_method},
        {" GET / HTTP/1.1\r\n\r\n", bhttp::error::bad_method},
        {"G(T / HTTP/1.1\r\n\r\n", bhttp::error::bad_method},
        {"GET  / HTTP/1.1\r\n\r\n", bhttp::error::bad_target},
        {std::string("GET /\0 HTTP/1.1\r\nHost: a\r\n\r\n", 28), bhttp::error::bad_target},
        {"GET /\x7f HTTP/1.1\r\n\r\n", bhttp::error::bad_target},
        {"GET /\r\n\r\n", bhttp::error::bad_target},
        {"GET /abcdefghij\x01klmnopq HTTP/1.1\r\n\r\n", bhttp::error::bad_target},
        {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", bhttp::error::bad_version},
        {"GET / HTTP/1.10\r\nHost: a\r\n\r\n", bhttp::error::bad_version},
        {"GET / HTTP/1\r\n\r\n", bhttp::error::bad_version},
        {"GET / http/1.1\r\n\r\n", bhttp::error::bad_version},
        {"GET / HTTP/1.1 \r\n\r\n", bhttp::error::bad_version},
        {"GET /a b HTTP/1.1\r\n\r\n", bhttp::error::bad_version},
        // Field lines.
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", bhttp::error::bad_field},
        {"GET / HTTP/1.1\r\nHost\r\n\r\n", bhttp::error::bad_field},
        {"GET / HTTP/1.1\r\n: a\r\n\r\n", bhttp::error::bad_field},
        {"GET / HTTP/1.1\r\nX\xff: a\r\n\r\n", bhttp::error::bad_field},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: \x01\r\n\r\n", bhttp::error::bad_value},
        {std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 35), bhttp::error::bad_value},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", bhttp::error::bad_value},
        {"GET / HTTP/1.1\r\nX: abcdefghijklm\x7fnopqrstuvw\r\n\r\n", bhttp::error::bad_value},
        // Obsolete line folding (RFC 9112 section 5.2), and white space before the first field
        // (section 2.2).
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", bhttp::error::bad_value},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n\tb\r\n\r\n", bhttp::error::bad_value},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: x\r\n chunked\r\n\r\n", bhttp::error::bad_value},
        {"GET / HTTP/1.1\r\n Host: a\r\n\r\n", bhttp::error::bad_value},
        // Framing fields.
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", bhttp::error::bad_content_length},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         bhttp::error::bad_content_length},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         bhttp::error::multiple_content_length},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         bhttp::error::bad_transfer_encoding},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         bhttp::error::bad_transfer_encoding},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         bhttp::error::bad_content_length},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\nTransfer-Encoding: chunked\r\n"
         "Content-Length: 5\r\n\r\n",
         bhttp::error::bad_content_length},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nTransfer-Encoding:\r\n\r\n",
         bhttp::error::bad_transfer_encoding},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\nTransfer-Encoding: \r\n\r\n",
         bhttp::error::bad_transfer_encoding},
    };
    // One failure per case: the first way of arriving that changes its verdict.
    const auto arrive = [](const Case& c, const std::vector<std::size_t>& ends) {
        // A new parser for every arrival, so that no state carries over from the cut before.
        RequestParser parser;
        std::size_t taken = 0;
        const error_code verdict = feed(parser, c.raw, ends, taken);
        // A lambda, so that the message is put together only when something went wrong.
        // ends.front() needs a row with at least one byte.
        const auto failure = [&] {
            return ::testing::AssertionFailure()
                   << escaped(c.raw) << " in " << ends.size() << " pieces, the first of "
                   << ends.front() << " bytes: " << verdict.message() << ", " << taken
                   << " bytes taken";
        };
        if (verdict != c.verdict) {
            return failure();
        }
        // Only this exact request line is expected to report version 10. A row for HTTP/1.0 with
        // another method or target that the parser takes would be held to 11 and fail.
        const bool http10 = c.raw.starts_with("GET / HTTP/1.0");
        // A taken head must end right after its empty line, with a body or a second request left
        // alone: in "GET / HTTP/1.0" and two CRLFs the search finds 14, so 18 bytes are taken.
        // is_header_done is asked before head() is read.
        if (!verdict && (!parser.is_header_done() || taken != c.raw.find("\r\n\r\n") + 4 ||
                         parser.head().version != (http10 ? 10u : 11u))) {
            return failure();
        }
        return ::testing::AssertionSuccess();
    };
    for (const auto& c : cases) {
        for (const auto& ends : every_arrival(c.raw.size())) {
            // The break leaves the arrivals of this row only; the rows after it still run.
            if (const auto result = arrive(c, ends); !result) {
                ADD_FAILURE() << result.message();
                break;
            }
        }
    }
}

// The table above fixes what the verdicts are. This test compares one parser with another, so a
// verdict that is wrong in the same way for both would pass here.
TEST(RequestParser, AnyOneByteChangeIsJudgedAlikeAtOnceAndByteByByte) {
    // The last two bytes are the body that Content-Length announces. They lie behind the head, so
    // changing them reaches past the empty line.
    const std::string head = "POST /a?b HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n"
                             "X-Long: abcdefghijklmnop\r\n\r\nok";
    const std::vector<std::size_t> at_once = {head.size()};
    std::vector<std::size_t> byte_by_byte;
    for (std::size_t end = 1; end <= head.size(); ++end) {
        byte_by_byte.push_back(end);
    }
    for (std::size_t at = 0; at < head.size(); ++at) {
        // These are line ends, white space, control bytes, the field separator, a byte above ASCII
        // and an ordinary letter. Where one equals the byte it replaces, the head goes through
        // unchanged.
        for (char c : {'\r', '\n', ' ', '\t', '\0', '\x7f', ':', '\xff', 'a'}) {
            std::string changed = head;
            changed[at] = c;
            RequestParser whole;
            RequestParser split;
            std::size_t whole_taken = 0;
            std::size_t split_taken = 0;
            // Fed in one piece first, because its verdict and count are what the split feed is
            // measured against.
            const error_code verdict = feed(whole, changed, at_once, whole_taken);
            EXPECT_EQ(feed(split, changed, byte_by_byte, split_taken), verdict) << escaped(changed);
            // The number of bytes taken has to agree for refused heads too, not just for those
            // that are taken.
            EXPECT_EQ(split_taken, whole_taken) << escaped(changed);
        }
    }
}

// The answer to a request whose Transfer-Encoding lines hold `lines`: 400 for a head the
// parser refuses or a framing that cannot be trusted, 501 for a coding this server does not
// know, 200 otherwise.
unsigned answer_to_codings(const std::vector<std::string>& lines) {
    // Host is there so that a 400 cannot come from its absence and has to be due to the codings.
    std::string raw = "POST / HTTP/1.1\r\nHost: a\r\n";
    for (const auto& line : lines) {
        raw += "Transfer-Encoding: " + line + "\r\n";
    }
    raw += "\r\n";
    RequestParser parser;
    // The head is complete and given at once, so an error here is a refusal and not a wait for
    // more bytes.
    if (feed(parser, raw, raw.size())) {
        return 400;
    }
    switch (http::check_framing(parser.head())) {
    case Framing::ok:
        return 200;
    case Framing::bad_request:
        return 400;
    case Framing::not_implemented:
        return 501;
    }
    // Reached only by a value outside the enumerators; 0 equals no expected answer, so the row
    // would fail.
    return 0;
}

TEST(RequestParser, ChunkedMustBeTheFinalCodingWhetherOnOneLineOrSeveral) {
    struct Case {
        std::vector<std::string> codings;
        unsigned answer;
    };
    // The last coding decides first. If it is not chunked, the end of the body cannot be found and
    // the answer is 400, as for "gzip" alone. If chunked comes last but something unknown precedes
    // it, the body could be delimited but not decoded, which is 501. Some literals are split
    // because a hex escape goes on through following letters such as "ed" or "c".
    const std::vector<Case> cases = {
        {{"chunked"}, 200},
        {{"Chunked "}, 200},
        {{"gzip", "chunked"}, 501},
        {{"gzip", "deflate", "chunked"}, 501},
        {{"chunked", "deflate"}, 400},
        {{"chunked", "cow"}, 400},
        {{"chunked", "chunked"}, 400},
        {{"chunked", "identity"}, 400},
        {{"gzip"}, 400},
        {{"pigeons"}, 400},
        {{"chunkedchunked"}, 400},
        {{"chun\xe2\x84\xaa"
          "ed"},
         400}, // a Kelvin sign, not a K
        {{"\"chunked\""}, 400},
        {{"\xff"
          "chunked"},
         400},
        {{"chunked;q=1"}, 400},
        {{""}, 400},
    };
    for (const auto& c : cases) {
        std::string one_line;
        for (const auto& coding : c.codings) {
            // The comma goes in front of all but the first coding, so {"gzip", "chunked"} becomes
            // "gzip, chunked". The parentheses keep the choice apart from the addition.
            one_line += (one_line.empty() ? "" : ", ") + coding;
        }
        EXPECT_EQ(answer_to_codings({one_line}), c.answer) << one_line;
        // One field line per coding has to be read as the same list. For rows with a single coding
        // both calls send the same request.
        EXPECT_EQ(answer_to_codings(c.codings), c.answer) << one_line << " on separate lines";
    }
}

TEST(RequestParser, FramingChecks) {
    struct Case {
        std::string head;
        Framing expected;
    };
    // HTTP/1.1 needs exactly one Host and HTTP/1.0 may leave it out, but a second one is refused
    // even if it repeats the first. An empty value is accepted, while a space, a path, an "@" or a
    // port that is not a number is refused.
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", Framing::ok},
        {"GET / HTTP/1.0\r\n\r\n", Framing::ok},
        {"GET / HTTP/1.1\r\n\r\n", Framing::bad_request},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Framing::bad_request},
        {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", Framing::bad_request},
        {"GET / HTTP/1.1\r\nHost:\r\n\r\n", Framing::ok},
        {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", Framing::ok},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Framing::bad_request},
        {"GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", Framing::bad_request},
        {"GET / HTTP/1.1\r\nHost: example.com/x\r\n\r\n", Framing::bad_request},
        {"GET / HTTP/1.0\r\nHost: a@b\r\n\r\n", Framing::bad_request},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", Framing::bad_request},
    };
    for (const auto& c : cases) {
        RequestParser parser;
        // The parser itself must take every head in this table, so that a bad_request below is the
        // work of check_framing. A failure ends the test before an unfinished head is read.
        ASSERT_FALSE(feed(parser, c.head, c.head.size())) << c.head;
        EXPECT_EQ(http::check_framing(parser.head()), c.expected) << c.head;
    }
}

// `framing` as text, for messages.
std::string described(const http::BodyFraming& framing) {
    using Kind = http::BodyFraming::Kind;
    // The number appears for the length kind only, which keeps a stated "length 0" apart from
    // "none".
    switch (framing.kind) {
    case Kind::none:
        return "none";
    case Kind::length:
        return "length " + std::to_string(framing.length);
    case Kind::chunked:
        return "chunked";
    case Kind::bad:
        return "bad";
    case Kind::unknown_coding:
        return "unknown coding";
    }
    return "?";
}

TEST(RequestParser, DecidesTheBodyFramingOfAHeadItTakes) {
    // version has a default, so only the HTTP/1.0 rows spell it out.
    struct Case {
        std::string fields;
        std::string framing;
        std::string version = "1.1";
    };
    // A "bad" framing is part of a head that was taken, not a parse error. Gzip with a
    // Content-Length ends up here, whereas chunked with a Content-Length is already refused while
    // parsing. In the row "5, 5" with a second line, three equal values count as one length.
    const std::vector<Case> cases = {
        {"", "none"},
        {"", "none", "1.0"},
        {"Content-Length: 0\r\n", "length 0"},
        {"Content-Length: 5\r\n", "length 5", "1.0"},
        {"Content-Length: 5, 5\r\ncontent-length: 5\r\n", "length 5"},
        {"Content-Length: 18446744073709551615\r\n", "length 18446744073709551615"},
        {"Transfer-Encoding: chunked\r\n", "chunked"},
        {"transfer-encoding: CHUNKED\r\n", "chunked"},
        // Empty list elements, and lines of none, are no codings (RFC 9110 section 5.6.1).
        {"Transfer-Encoding: , chunked,\r\n", "chunked"},
        {"Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\n", "chunked"},
        {"Transfer-Encoding:\r\n", "bad"},
        {"Transfer-Encoding: ,\r\n", "bad"},
        // The codings of several lines are one list.
        {"Transfer-Encoding: gzip, chunked\r\n", "unknown coding"},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "unknown coding"},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: deflate, chunked\r\n", "unknown coding"},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: gzip\r\n", "bad"},
        {"Transfer-Encoding: chunked, gzip\r\nTransfer-Encoding: chunked\r\n", "bad"},
        {"Transfer-Encoding: chunked, chunked\r\n", "bad"},
        // Transfer-Encoding with Content-Length, or from an HTTP/1.0 client, is refused even
        // where the codings alone would be read or answered 501.
        {"Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", "bad"},
        {"Transfer-Encoding: chunked\r\n", "bad", "1.0"},
        {"Transfer-Encoding: gzip, chunked\r\n", "bad", "1.0"},
    };
    // The field lines bring their own CRLF, so the last one added here is the empty line that ends
    // the head, even when there are no fields.
    const auto raw = [](const Case& c) {
        return "POST / HTTP/" + c.version + "\r\nHost: a\r\n" + c.fields + "\r\n";
    };
    for (const auto& c : cases) {
        for (std::size_t step : {raw(c).size(), std::size_t{1}}) {
            RequestParser parser;
            ASSERT_FALSE(feed(parser, raw(c), step)) << escaped(raw(c));
            EXPECT_EQ(described(parser.head().framing), c.framing) << escaped(raw(c)) << step;
        }
        // A parser reset after any other head, as a connection reuses it, decides alike.
        for (const auto& before : cases) {
            // Every row is paired with every row, itself included, so a length, a coding or a
            // version left over from the first head would change the second one's framing.
            RequestParser reused;
            ASSERT_FALSE(feed(reused, raw(before), raw(before).size()));
            // Without the reset the parser would still be at the end of the first head.
            reused.reset();
            ASSERT_FALSE(feed(reused, raw(c), raw(c).size()));
            EXPECT_EQ(described(reused.head().framing), c.framing)
                << escaped(raw(c)) << " after " << escaped(raw(before));
        }
    }
}

TEST(RequestParser, KeepsTheRequestLineAndTheFieldsItActsOn) {
    RequestParser parser;
    // The step of 1000 is longer than the head, so it arrives in one piece.
    ASSERT_FALSE(feed(parser,
                      "GET /x?y HTTP/1.2\r\nHost: a\r\nIf-Modified-Since: d1\r\nX-Other: 1\r\n"
                      "if-modified-since: d2\r\nIf-None-Match: \"a\"\r\nConnection: close\r\n"
                      "If-Modified-Since: d3\r\n\r\n",
                      1000));
    // The bytes were in a buffer local to feed that no longer exists, so the target and the field
    // values must not point into it.
    const http::RequestHead& head = parser.head();
    EXPECT_EQ(head.method, bhttp::verb::get);
    EXPECT_EQ(head.target, "/x?y");
    EXPECT_EQ(head.version, 11u); // HTTP/1.2 is served as HTTP/1.1
    EXPECT_EQ(head.host_count, 1u);
    EXPECT_FALSE(head.keep_alive);
    // Values of a repeated field are joined in order of arrival, though other fields stand between
    // them and the second name is spelled in lower case.
    EXPECT_EQ(head.fields.find(bhttp::field::if_modified_since), "d1, d2, d3");
    EXPECT_EQ(head.fields.find(bhttp::field::if_none_match), "\"a\"");
    // A field that was not sent gives nullopt, which keeps it apart from one sent with an empty
    // value.
    EXPECT_EQ(head.fields.find(bhttp::field::range), std::nullopt);
    EXPECT_EQ(head.fields.find(bhttp::field::user_agent), std::nullopt);
}

// Content-Length is 1*DIGIT (RFC 9110 section 8.6), read into 64 bits or refused, and may
// repeat its one value in a list.
TEST(RequestParser, ContentLengthIsDigitsOnly) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> length; // none: the verdict below
        error_code verdict;
    };
    const error_code ok;
    const auto bad = bhttp::error::bad_content_length;
    // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more is refused and must
    // not wrap to 0. Leading zeros do not count against the size, so 32 digits can still mean 42.
    // An empty list element, as in "5,", is refused here although Transfer-Encoding allows one.
    // Values that are well formed but differ have an error of their own.
    const std::vector<Case> cases = {
        {"0", 0, ok},
        {"5", 5, ok},
        {"007", 7, ok},
        {"00000000000000000000000000000042", 42, ok},
        {"18446744073709551615", 18446744073709551615u, ok},
        {"5, 5,5", 5, ok},
        {"5 ,\t5", 5, ok},
        {"18446744073709551616", std::nullopt, bad},
        {"+5", std::nullopt, bad},
        {"-0", std::nullopt, bad},
        {"0x5", std::nullopt, bad},
        {"5 5", std::nullopt, bad},
        {"5.0", std::nullopt, bad},
        {"5,", std::nullopt, bad},
        {",5", std::nullopt, bad},
        {"", std::nullopt, bad},
        {"\xd9\xa5", std::nullopt, bad}, // an Arabic-Indic five
        {"5, 6", std::nullopt, bhttp::error::multiple_content_length},
    };
    for (const auto& c : cases) {
        const std::string raw =
            "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + c.value + "\r\n\r\n";
        RequestParser parser;
        EXPECT_EQ(feed(parser, raw, raw.size()), c.verdict) << escaped(c.value);
        // A refused row has no length to compare, and its head is not read.
        if (c.length) {
            EXPECT_EQ(parser.head().framing,
                      (http::BodyFraming{http::BodyFraming::Kind::length, *c.length}))
                << c.value;
        }
    }
}

TEST(RequestParser, TheHeadLimitHoldsHoweverTheBytesArrive) {
    const std::string start = "GET / HTTP/1.1\r\nHost: x\r\n";
    std::string fits = start;
    // Each filler line is 8 + 90 + 2 = 100 bytes long, so the loop ends with 101 to 200 bytes to
    // spare. The empty line takes 2 of them, and the head stays below the limit.
    while (fits.size() < http::max_head_bytes - 200) {
        fits += "X-Fill: " + std::string(90, 'a') + "\r\n";
    }
    fits += "\r\n";
    // The empty line is cut off and put back behind one more field. That adds 305 bytes to at
    // least max_head_bytes - 198, which passes the limit by 107 or more.
    const std::string over =
        fits.substr(0, fits.size() - 2) + "X: " + std::string(300, 'b') + "\r\n\r\n";
    // A field the server keeps must fit its storage; one that does not is refused as too large.
    const std::string long_kept =
        "GET / HTTP/1.1\r\nIf-None-Match: " + std::string(70000, 'a') + "\r\n\r\n";
    // These guard the sums above: if max_head_bytes changed so that they no longer held, the loop
    // would test something else.
    ASSERT_LE(fits.size(), http::max_head_bytes);
    ASSERT_GT(over.size(), http::max_head_bytes);
    for (std::size_t step :
         {std::size_t{1} << 21, std::size_t{65536}, std::size_t{4000}, std::size_t{1}}) {
        // Three parsers, since each head starts from the beginning and none is reset in between.
        RequestParser accepted;
        EXPECT_FALSE(feed(accepted, fits, step)) << step;
        RequestParser refused;
        // The error must be header_limit whether the excess comes within one large piece or a byte
        // at a time.
        EXPECT_EQ(feed(refused, over, step), bhttp::error::header_limit) << step;
        RequestParser too_long;
        EXPECT_EQ(feed(too_long, long_kept, step), bhttp::error::header_limit) << step;
    }
}

} // namespace
