#pragma once

#include <cstdint>
#include <string_view>

namespace http {

// How a request head frames its body (RFC 9112 section 6.3): none, Content-Length bytes,
// chunked (section 7.1), or a framing refused with 400 and close (`bad`) or, for chunked
// behind a transfer coding this server does not know, with 501 (`unknown_coding`, section 6.1).
struct BodyFraming {
    enum class Kind : std::uint8_t { none, length, chunked, bad, unknown_coding };

    Kind kind = Kind::none;
    std::uint64_t length = 0; // the Content-Length of a Kind::length body, else 0

    bool operator==(const BodyFraming&) const = default;
};

// Reads a request body past, byte by byte, without keeping any of it: a Content-Length body,
// or a chunked one whose framing it checks (RFC 9112 section 7.1). A chunk line ends at its
// first CRLF; a control byte in it, white space not followed by ";", an extension that is not
// token or quoted-string, a chunk line or a trailer section longer than `line_limit`, or a
// malformed trailer field is bad.
// Chunk data itself is not limited.
class BodySkipper {
public:
    enum class Status { more, done, bad };

    static BodySkipper none() { return BodySkipper(State::done, 0, false); }
    static BodySkipper with_length(std::uint64_t length) {
        return BodySkipper(length == 0 ? State::done : State::data, length, false);
    }
    static BodySkipper chunked() { return BodySkipper(State::size_first, 0, true); }
    // The reader of a body framed as `framing` says; a refused framing reads as a bad body.
    static BodySkipper of(const BodyFraming& framing);

    // Takes what belongs to the body from the front of `bytes`; returns how much it took.
    std::size_t feed(std::string_view bytes);
    Status status() const;

    static constexpr std::uint64_t line_limit = (1 << 20) + 4096;

private:
    enum class State {
        size_first,     // the first hex digit of a chunk size
        size,           // further hex digits
        ext,            // after a quoted value: BWS, ";" or the CR
        ext_bws,        // BWS, which only a ";" may follow
        ext_name_ws,    // BWS after ";"
        ext_name,       // chunk-ext-name
        ext_after_name, // BWS after a name: "=" or ";" follows
        ext_value_ws,   // BWS after "="
        ext_token,
        ext_quoted,
        ext_quoted_pair,
        line_lf, // the LF of a chunk line
        data,    // chunk data, or a Content-Length body
        data_cr,
        data_lf,
        trailer_start, // a trailer field, or the CR of the final empty line
        trailer_name,
        trailer_value,
        trailer_lf,
        end_lf,
        done,
        bad,
    };

    BodySkipper(State state, std::uint64_t remaining, bool chunked)
        : state_(state), remaining_(remaining), chunked_(chunked) {}

    // Moves on by one byte of a chunk line or trailer section.
    State step(State state, char c);
    // Moves on by one byte of a chunk extension.
    static State step_extension(State state, char c);
    // Where a byte after a chunk size or an extension leads.
    static State between_extensions(char c);

    State state_;
    std::uint64_t remaining_; // chunk data or body bytes still to come
    std::uint64_t chunk_size_ = 0;
    std::uint64_t line_bytes_ = 0; // of the current chunk line, or the whole trailer section
    bool chunked_;
};

} // namespace http
