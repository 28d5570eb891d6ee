/*
 * Checks the reader that passes over a request body and finds where it ends, so that the next
 * request on the connection starts at the right byte. The helper skip plays the connection: it
 * feeds pieces while the status is more, then returns the final status and the number of bytes
 * taken. The tests cover chunked framing and its limits, a body of known length, and the choice
 * between them from a BodyFraming. Chunked cases run both whole and byte by byte, since a cut may
 * fall inside any token.
 */
#include "http/request_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http::BodySkipper;
using Status = BodySkipper::Status;

// Feeds `bytes` in pieces of `step`, as reads would deliver them; the status and how many
// bytes the body took.
std::pair<Status, std::size_t> skip(BodySkipper body, std::string_view bytes, std::size_t step) {
    // Offset of the first byte not yet taken, from which the next piece is cut.
    std::size_t used = 0;
    // The status is looked at before the first feed, so a body that is complete or refused from
    // the start takes 0 bytes.
    while (used < bytes.size() && body.status() == Status::more) {
        const std::size_t n = std::min(step, bytes.size() - used);
        const std::size_t took = body.feed(bytes.substr(used, n));
        used += took;
        // A short take means that the body ended or failed inside this piece. The rest is not its
        // own and must not be offered again.
        if (took < n) {
            break;
        }
    }
    return {body.status(), used};
}

TEST(BodySkipper, ChunkedFraming) {
    struct Case {
        std::string body;
        Status status;
    };
    const std::string next = "GET / HTTP/1.1\r\n"; // a pipelined request, not to be taken
    // Chunk sizes are hexadecimal, so "A" announces ten bytes, and any run of zeros, such as
    // "000", is the last chunk. The row with a NUL passes a length, because a plain literal would
    // end at that character.
    const std::vector<Case> cases = {
        {"0\r\n\r\n", Status::done},
        {"5\r\nhello\r\n0\r\n\r\n", Status::done},
        {"A\r\n0123456789\r\n000\r\n\r\n", Status::done},
        {"5;a=b;c=\"d \\\" e\"\r\nhello\r\n0\r\n\r\n", Status::done},
        {"5 ; a = b ;c\r\nhello\r\n0;x\r\n\r\n", Status::done},
        {"5;a\t;b=\"c\" ;d=e\r\nhello\r\n0\r\n\r\n", Status::done},
        {"0\r\nX-Trailer: 1\r\nY:\r\n\r\n", Status::done},
        {"5\r\nhel", Status::more},
        {"5\r\nhello\r\n0\r\n", Status::more},
        {"zz\r\n", Status::bad},
        {"\r\n", Status::bad},
        {"-1\r\n", Status::bad},
        {"10000000000000000\r\n", Status::bad},              // does not fit 64 bits
        {"5\nhello\r\n0\r\n\r\n", Status::bad},              // a bare LF ends no chunk line
        {"5\r\nhelloXX0\r\n\r\n", Status::bad},              // data longer than its size
        {"5;a=\"x\ny\"\r\nhello\r\n0\r\n\r\n", Status::bad}, // LF inside quotes
        {std::string("5;a=\"x\0y\"\r\nhello\r\n0\r\n\r\n", 24), Status::bad},
        {"5;a=\"x\x7fy\"\r\nhello\r\n0\r\n\r\n", Status::bad},
        {"5;=b\r\nhello\r\n0\r\n\r\n", Status::bad},
        {"5;a=\r\nhello\r\n0\r\n\r\n", Status::bad},
        {"5;a=b c\r\nhello\r\n0\r\n\r\n", Status::bad},
        // White space is allowed only before a ";" (RFC 9112 section 7.1.1).
        {"a \r\n0123456789\r\n0\r\n\r\n", Status::bad},
        {"5\t\r\nhello\r\n0\r\n\r\n", Status::bad},
        {"5\r\nhello\r\n0 \r\n\r\n", Status::bad},
        {"5;a \r\nhello\r\n0\r\n\r\n", Status::bad},
        {"5;a=b \r\nhello\r\n0\r\n\r\n", Status::bad},
        {"5;a=\"b\" \r\nhello\r\n0\r\n\r\n", Status::bad},
        {"5\r\nhello\r\n0\r\nno colon\r\n\r\n", Status::bad},
        {"5\r\nhello\r\n0\r\n bad: fold\r\n\r\n", Status::bad},
        {"5\r\nhello\r\n0\r\nX: a\x01\r\n\r\n", Status::bad},
    };
    for (const auto& c : cases) {
        // What follows a complete body is left for the next request.
        const std::string input = c.status == Status::done ? c.body + next : c.body;
        for (std::size_t step : {input.size(), std::size_t{1}}) {
            const auto [status, used] = skip(BodySkipper::chunked(), input, step);
            EXPECT_EQ(status, c.status) << c.body << " by " << step;
            // The count is compared for complete bodies only; how much of a refused one is taken
            // is left open.
            if (status == Status::done) {
                EXPECT_EQ(used, c.body.size()) << c.body << " by " << step;
            }
        }
    }
}

TEST(BodySkipper, BoundsChunkLinesAndTrailersButNotData) {
    // No line end follows, so the refusal has to come from the length alone, without waiting for a
    // CRLF that may never arrive.
    const std::string endless_extension = "1;a=" + std::string(BodySkipper::line_limit, 'x');
    const std::string endless_trailer = "0\r\nX: " + std::string(BodySkipper::line_limit, 'x');
    std::string many_trailers = "0\r\n";
    // Each trailer line is 6 bytes long. No single one is near the limit, so a refusal shows that
    // trailers are counted together.
    while (many_trailers.size() < BodySkipper::line_limit + 100) {
        many_trailers += "X: 1\r\n";
    }
    for (const std::string& body : {endless_extension, endless_trailer, many_trailers}) {
        EXPECT_EQ(skip(BodySkipper::chunked(), body, 65536).first, Status::bad);
    }
    // Many long lines one after another are fine: the bound is per chunk line.
    std::string long_lines;
    // Each chunk line has 4 + line_limit - 10 + 2 bytes, 4 below the limit, so only a count
    // carried over from one line to the next could refuse the four.
    for (int i = 0; i < 4; ++i) {
        long_lines += "1;a=" + std::string(BodySkipper::line_limit - 10, 'x') + "\r\nx\r\n";
    }
    long_lines += "0\r\n\r\n";
    EXPECT_EQ(skip(BodySkipper::chunked(), long_lines, 65536).first, Status::done);
    // The size line says 400000 in hexadecimal, the same 0x400000 (4 MiB) as the data, which must
    // not count towards the line limit.
    const std::string big_chunk = "400000\r\n" + std::string(0x400000, 'd') + "\r\n0\r\n\r\n";
    EXPECT_EQ(skip(BodySkipper::chunked(), big_chunk, 65536).first, Status::done);
}

TEST(BodySkipper, ContentLengthTakesExactlyItsBytes) {
    // The second piece is "loG", of which 2 bytes are taken: 3 + 2 = 5, and "GET" is left.
    EXPECT_EQ(skip(BodySkipper::with_length(5), "helloGET", 3), std::pair(Status::done, 5ul));
    EXPECT_EQ(skip(BodySkipper::with_length(5), "hel", 1), std::pair(Status::more, 3ul));
    // With nothing to read the status is done before any feed, so a caller need not wait for
    // bytes.
    EXPECT_EQ(BodySkipper::with_length(0).status(), Status::done);
    EXPECT_EQ(BodySkipper::none().status(), Status::done);
}

TEST(BodySkipper, ReadsTheBodyAsItsFramingSays) {
    using Kind = http::BodyFraming::Kind;
    const std::string chunked = "3\r\nabc\r\n0\r\n\r\n";
    // The same bytes are read under each framing. A length of 5 takes "3", CRLF and "ab" without
    // regard to what they spell.
    const std::string input = chunked + "GET";
    EXPECT_EQ(skip(BodySkipper::of({}), input, 4), std::pair(Status::done, 0ul));
    EXPECT_EQ(skip(BodySkipper::of({Kind::length, 0}), input, 4), std::pair(Status::done, 0ul));
    EXPECT_EQ(skip(BodySkipper::of({Kind::length, 5}), input, 4), std::pair(Status::done, 5ul));
    // The chunked body has 13 bytes. Three pieces of 4 leave its last LF, so the fourth piece
    // gives 1 byte and "GET" remains.
    EXPECT_EQ(skip(BodySkipper::of({Kind::chunked}), input, 4),
              std::pair(Status::done, chunked.size()));
    // A framing the server refuses has no body it could read.
    EXPECT_EQ(skip(BodySkipper::of({Kind::bad}), input, 4), std::pair(Status::bad, 0ul));
    EXPECT_EQ(skip(BodySkipper::of({Kind::unknown_coding}), input, 4), std::pair(Status::bad, 0ul));
}

} // namespace
