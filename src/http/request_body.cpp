/*
 * Finds where a request body ends, with a state machine that keeps its place between calls, so the
 * body may arrive in pieces cut anywhere. A skipper starts in the state its framing calls for, and
 * feed() moves it on: body data is counted off in blocks, while chunk lines and trailers go byte
 * by byte through step(), which hands extensions to step_extension(). Once the state is done or
 * bad, feed() takes nothing more, and status() tells which it was.
 */
#include "http/request_body.hpp"
#include "http/syntax.hpp"

#include <algorithm>

namespace http {

BodySkipper BodySkipper::of(const BodyFraming& framing) {
    switch (framing.kind) {
    case BodyFraming::Kind::none:
        return none();
    case BodyFraming::Kind::length:
        return with_length(framing.length);
    case BodyFraming::Kind::chunked:
        return chunked();
    case BodyFraming::Kind::bad:
    case BodyFraming::Kind::unknown_coding:
        break;
    }
    // A refused framing starts out bad, so feed() takes no bytes for it.
    return BodySkipper(State::bad, 0, false);
}

BodySkipper::Status BodySkipper::status() const {
    switch (state_) {
    case State::done:
        return Status::done;
    case State::bad:
        return Status::bad;
    default:
        return Status::more;
    }
}

std::size_t BodySkipper::feed(std::string_view bytes) {
    std::size_t used = 0;
    while (used < bytes.size() && state_ != State::done && state_ != State::bad) {
        if (state_ == State::data) {
            // The minimum is taken in 64 bits before narrowing, so a length beyond size_t is not
            // cut short. With 10 bytes remaining and 4 at hand, 4 are taken and 6 stay due.
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - used));
            used += take;
            remaining_ -= take;
            if (remaining_ == 0) {
                // Chunk data must still be followed by its own CRLF; a Content-Length body ends
                // with its last byte.
                state_ = chunked_ ? State::data_cr : State::done;
            }
            continue;
        }
        if (++line_bytes_ > line_limit) {
            state_ = State::bad;
            break;
        }
        state_ = step(state_, bytes[used++]);
    }
    // Less than was given when the body ended early: the rest is not part of it.
    return used;
}

// RFC 9112 section 7.1.1: chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS value ] ), so
// white space is allowed only before a ";". Parsers differ on a line with white space before
// its CR, and a proxy in front of this server may frame the body otherwise.
BodySkipper::State BodySkipper::between_extensions(char c) {
    if (is_ows(c)) {
        return State::ext_bws;
    }
    if (c == ';') {
        return State::ext_name_ws;
    }
    return c == '\r' ? State::line_lf : State::bad;
}

BodySkipper::State BodySkipper::step_extension(State state, char c) {
    switch (state) {
    case State::ext:
        return between_extensions(c);
    case State::ext_bws:
        if (is_ows(c)) {
            return State::ext_bws;
        }
        return c == ';' ? State::ext_name_ws : State::bad;
    case State::ext_name_ws:
        if (is_ows(c)) {
            return State::ext_name_ws;
        }
        return is_tchar(c) ? State::ext_name : State::bad;
    case State::ext_name:
        if (is_tchar(c)) {
            return State::ext_name;
        }
        if (is_ows(c)) {
            return State::ext_after_name;
        }
        // An extension may be a bare name, so a ";" or the CR can follow it directly.
        return c == '=' ? State::ext_value_ws : between_extensions(c);
    case State::ext_after_name:
        if (is_ows(c)) {
            return State::ext_after_name;
        }
        if (c == '=') {
            return State::ext_value_ws;
        }
        return c == ';' ? State::ext_name_ws : State::bad;
    case State::ext_value_ws:
        if (is_ows(c)) {
            return State::ext_value_ws;
        }
        if (c == '"') {
            return State::ext_quoted;
        }
        return is_tchar(c) ? State::ext_token : State::bad;
    case State::ext_token:
        return is_tchar(c) ? State::ext_token : between_extensions(c);
    case State::ext_quoted:
        // qdtext and quoted-pair (RFC 9110 section 5.6.4): no control bytes but HTAB.
        if (c == '"') {
            // Not back to a token state: after the closing quote, another token character is bad.
            return State::ext;
        }
        if (c == '\\') {
            return State::ext_quoted_pair;
        }
        return is_field_value_byte(c) ? State::ext_quoted : State::bad;
    case State::ext_quoted_pair:
        // The byte is not compared with a quote here, so an escaped quote leaves the string open.
        return is_field_value_byte(c) ? State::ext_quoted : State::bad;
    default:
        break;
    }
    return State::bad;
}

BodySkipper::State BodySkipper::step(State state, char c) {
    switch (state) {
    case State::size_first:
    case State::size:
        if (const int digit = hex_value(c); digit >= 0) {
            // Above this bound the top four bits are in use and another digit would overflow.
            // Sixteen f digits still fit; a seventeenth is refused.
            if (chunk_size_ > (UINT64_MAX >> 4)) {
                return State::bad;
            }
            chunk_size_ = chunk_size_ * 16 + static_cast<std::uint64_t>(digit);
            return State::size;
        }
        return state == State::size ? between_extensions(c) : State::bad;
    case State::ext:
    case State::ext_bws:
    case State::ext_name_ws:
    case State::ext_name:
    case State::ext_after_name:
    case State::ext_value_ws:
    case State::ext_token:
    case State::ext_quoted:
    case State::ext_quoted_pair:
        return step_extension(state, c);
    case State::line_lf:
        if (c != '\n') {
            return State::bad;
        }
        line_bytes_ = 0;
        // A chunk of size zero is the last one, and trailers follow instead of data.
        if (chunk_size_ == 0) {
            return State::trailer_start;
        }
        remaining_ = chunk_size_;
        // The next size is built up from zero; left at 5, a following "3" would read as 5 * 16 + 3
        // = 83.
        chunk_size_ = 0;
        return State::data;
    case State::data_cr:
        return c == '\r' ? State::data_lf : State::bad;
    case State::data_lf:
        line_bytes_ = 0;
        return c == '\n' ? State::size_first : State::bad;
    case State::trailer_start:
        if (c == '\r') {
            return State::end_lf;
        }
        return is_tchar(c) ? State::trailer_name : State::bad;
    case State::trailer_name:
        if (is_tchar(c)) {
            return State::trailer_name;
        }
        return c == ':' ? State::trailer_value : State::bad;
    case State::trailer_value:
        if (c == '\r') {
            return State::trailer_lf;
        }
        return is_field_value_byte(c) ? State::trailer_value : State::bad;
    case State::trailer_lf:
        // The line count is not reset here, so all trailer lines share one limit.
        return c == '\n' ? State::trailer_start : State::bad;
    case State::end_lf:
        return c == '\n' ? State::done : State::bad;
    // feed() handles these states itself and does not pass them on.
    case State::data:
    case State::done:
    case State::bad:
        break;
    }
    return State::bad;
}

} // namespace http
