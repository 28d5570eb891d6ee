#pragma once

// One connection's request loop: read a head, answer it (exchange), read any request body
// past, send the answer, repeat. It is written against any Beast-style async stream, so tests
// and fuzzers run it over an in-memory stream; a socket additionally gets direct read and
// write attempts before waiting on the event loop.

#include "http/exchange.hpp"
#include "http/request_body.hpp"
#include "http/request_parser.hpp"
#include "http/response_head.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace http {

// What a connection needs only while it is busy with requests. The listener keeps a few
// between busy spells, so that once the server is warm a request allocates next to nothing.
struct SessionState {
    boost::beast::flat_buffer buffer;
    Response response;
    std::string head;
    DateClock clock;
    std::vector<char> small_body; // small file pieces read whole, to leave with the head
    std::vector<boost::asio::const_buffer> gather;
    std::size_t sent = 0; // bytes of `gather` already written

    // Drops what one unusual request made large, so a kept state stays small.
    void trim() {
        buffer.clear();
        if (buffer.capacity() > 16 * 1024) {
            buffer.shrink_to_fit();
        }
        if (small_body.capacity() > 16 * 1024) {
            small_body = {};
        }
        response.reset();
        response.body.shrink();
        if (head.capacity() > 16 * 1024) {
            head = {};
        }
    }
};

// How a connection's busy spell ended.
enum class SessionEnd {
    idle,   // the last response kept the connection open and nothing more is buffered
    closed, // the connection is done: the client left, it failed, or nothing is left unread
    drain,  // a response closed the connection while the client may still be sending: stop
            // sending and read until it leaves (RFC 9112 section 9.6), keeping nothing else
};

namespace detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// File bytes are copied through a buffer of copy_chunk bytes, and file pieces that add up to
// no more than inline_body_limit leave in the same write as the head. They are copied rather
// than handed to the kernel by reference (sendfile) because a file truncated while its pages
// wait in the socket buffer then goes out as zeros under a 200, and a client resuming such a
// download keeps the corruption.
inline constexpr std::size_t copy_chunk = 256 * 1024;
inline constexpr std::size_t inline_body_limit = 64 * 1024;

inline bool is_parse_error(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// A TCP socket of any executor, as opposed to a test or fuzzing stream.
template <class Stream> inline constexpr bool is_socket = requires(Stream& s) {
    s.native_handle();
    s.non_blocking();
};

// How many bytes the next read into `buffer` asks for.
inline std::size_t read_room(const boost::beast::flat_buffer& buffer) {
    return std::clamp<std::size_t>(buffer.capacity() - buffer.size(), 512, 64 * 1024);
}

// Reads into `buffer` what has arrived on a non-blocking socket, without waiting:
// error::would_block when nothing has.
template <class Stream>
void read_arrived(Stream& stream, boost::beast::flat_buffer& buffer,
                  boost::system::error_code& ec) {
    buffer.commit(stream.read_some(buffer.prepare(read_room(buffer)), ec));
}

// Reads what has arrived into `buffer`. A non-blocking socket is first read without waiting:
// after a readiness wait or behind a pipelined request the bytes are usually there already,
// and a direct read saves a round through the event loop.
template <class Stream>
asio::awaitable<boost::system::error_code> read_more(Stream& stream,
                                                     boost::beast::flat_buffer& buffer) {
    boost::system::error_code ec;
    if constexpr (is_socket<Stream>) {
        if (stream.non_blocking()) {
            read_arrived(stream, buffer, ec);
            if (ec != asio::error::would_block) {
                co_return ec;
            }
        }
    }
    std::size_t n = 0;
    std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(read_room(buffer)), use_tuple);
    buffer.commit(n);
    co_return ec;
}

// Writes all of `buffers`, first without waiting where the socket allows it.
template <class Stream, class Buffers>
asio::awaitable<boost::system::error_code> write_all(Stream& stream, const Buffers& buffers) {
    boost::beast::buffers_suffix<Buffers> rest(buffers);
    if constexpr (is_socket<Stream>) {
        if (stream.non_blocking()) {
            boost::system::error_code ec;
            const std::size_t n = stream.write_some(rest, ec);
            if (ec != asio::error::would_block) {
                if (ec) {
                    co_return ec;
                }
                rest.consume(n);
                if (boost::beast::buffer_bytes(rest) == 0) {
                    co_return ec;
                }
            }
        }
    }
    auto [ec, n] = co_await asio::async_write(stream, rest, use_tuple);
    co_return ec;
}

// How many bytes of empty lines `data` begins with; some clients send one after a body, and
// they are skipped before a request line (RFC 9112 section 2.2). A CR at the very end is not
// counted, as its LF may still be on its way.
inline std::size_t leading_empty_lines(std::string_view data) {
    std::size_t skip = 0;
    while (skip < data.size() && (data[skip] == '\n' || data.substr(skip).starts_with("\r\n"))) {
        skip += data[skip] == '\r' ? 2 : 1;
    }
    return skip;
}

// What a head cut short by the end of the connection amounts to: the error that one read of
// all its bytes meets, if any, so that the answer does not depend on how the bytes arrived
// (the parser looks at an unfinished head again only once its end has come); otherwise
// error::partial_message, and no answer.
inline boost::system::error_code verdict_on_unfinished_head(boost::asio::mutable_buffer head) {
    RequestParser fresh;
    boost::system::error_code ec;
    fresh.feed(head, ec);
    if (!ec || ec == bhttp::error::need_more) {
        return bhttp::error::partial_message;
    }
    return ec;
}

// Whether `buffer` holds just a CR ahead of any request: it may begin an empty line or a
// request line, and only the next byte tells.
inline bool lone_cr(const boost::beast::flat_buffer& buffer, const RequestParser& parser) {
    return !parser.got_some() && buffer.size() == 1 &&
           *static_cast<const char*>(buffer.data().data()) == '\r';
}

// Feeds `parser` the bytes of `buffer` past the `taken` it already has. The verdict once the
// head is whole or refused; nothing while it needs more bytes. The buffer keeps the head:
// the caller takes `taken` bytes off it once the head is done.
inline std::optional<boost::system::error_code>
parse_buffered(boost::beast::flat_buffer& buffer, RequestParser& parser, std::size_t& taken) {
    if (!parser.got_some()) {
        buffer.consume(
            leading_empty_lines({static_cast<const char*>(buffer.data().data()), buffer.size()}));
    }
    if (buffer.size() > taken && !lone_cr(buffer, parser)) {
        boost::system::error_code ec;
        taken += parser.feed(buffer.data() + taken, ec);
        if (parser.is_header_done() || (ec && ec != bhttp::error::need_more)) {
            return ec;
        }
    }
    return std::nullopt;
}

// Reads until `parser` has a whole head, which is then taken off `buffer`; until then the
// buffer keeps every byte of it. A clean end of the connection before any request byte is
// error::end_of_stream.
template <class Stream>
asio::awaitable<boost::system::error_code>
read_head(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser) {
    std::size_t taken = 0; // bytes of the head the parser has taken
    for (;;) {
        if (const auto verdict = parse_buffered(buffer, parser, taken)) {
            if (parser.is_header_done()) {
                buffer.consume(taken);
            }
            co_return *verdict;
        }
        const bool undecided = lone_cr(buffer, parser);
        const auto ec = co_await read_more(stream, buffer);
        if (ec == asio::error::eof) {
            if (!parser.got_some() && (buffer.size() == 0 || undecided)) {
                co_return bhttp::error::end_of_stream;
            }
            co_return verdict_on_unfinished_head(buffer.data());
        }
        if (ec) {
            co_return ec;
        }
    }
}

enum class BodyEnd { done, bad, failed };

// Reads the request body past; failed when the connection ended or broke first.
template <class Stream>
asio::awaitable<BodyEnd> skip_body(Stream& stream, boost::beast::flat_buffer& buffer,
                                   BodySkipper& body) {
    for (;;) {
        buffer.consume(body.feed({static_cast<const char*>(buffer.data().data()), buffer.size()}));
        switch (body.status()) {
        case BodySkipper::Status::done:
            co_return BodyEnd::done;
        case BodySkipper::Status::bad:
            co_return BodyEnd::bad;
        case BodySkipper::Status::more:
            break;
        }
        const auto ec = co_await read_more(stream, buffer);
        if (ec) {
            co_return BodyEnd::failed;
        }
    }
}

// Sends `length` bytes of `file` from `offset` in chunks; false when the file ended early or
// the peer went away, and the connection must then be dropped.
template <class Stream>
asio::awaitable<bool> send_file_range(Stream& stream, const File& file, std::uint64_t offset,
                                      std::uint64_t length) {
    const auto chunk = std::make_unique<char[]>(copy_chunk);
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, copy_chunk));
        const std::int64_t got = file.read_at(chunk.get(), want, offset);
        if (got <= 0) {
            co_return false;
        }
        const auto n = static_cast<std::size_t>(got);
        const auto ec = co_await write_all(stream, asio::buffer(chunk.get(), n));
        if (ec) {
            co_return false;
        }
        offset += n;
        length -= n;
    }
    co_return true;
}

// Reads a file piece into `out` at `at`; false when the file ended early.
inline bool read_piece(const File& file, const BodyPiece& piece, std::vector<char>& out,
                       std::size_t at) {
    for (std::size_t got = 0; got < piece.length;) {
        const std::int64_t n =
            file.read_at(out.data() + at + got, piece.length - got, piece.offset + got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Starts `state.gather` with the head, and sizes the buffer for the body's small file pieces
// before the first is read, so that the views into it stay valid. Returns the body's bytes
// that come from the file.
inline std::uint64_t start_gather(SessionState& state) {
    state.gather.assign(1, asio::buffer(state.head));
    std::uint64_t file_bytes = 0;
    for (const BodyPiece& piece : state.response.body.pieces()) {
        file_bytes += piece.source == BodyPiece::Source::file ? piece.length : 0;
    }
    const auto room =
        static_cast<std::size_t>(std::min<std::uint64_t>(file_bytes, inline_body_limit));
    if (state.small_body.size() < room) {
        state.small_body.resize(room);
    }
    return file_bytes;
}

// Adds a text piece, or a small file piece read in at `small`, to `state.gather`; false when
// the file ended early.
inline bool gather_piece(SessionState& state, const BodyPiece& piece, std::size_t& small) {
    const Body& body = state.response.body;
    if (piece.source == BodyPiece::Source::text) {
        state.gather.push_back(asio::buffer(body.text(piece)));
        return true;
    }
    if (!read_piece(body.file(), piece, state.small_body, small)) {
        return false;
    }
    state.gather.push_back(asio::buffer(state.small_body.data() + small, piece.length));
    small += piece.length;
    return true;
}

// Gathers the whole response into `state.gather` when its file pieces add up to no more than
// inline_body_limit, reading them in. False when the response has more (send_response then
// streams it), or when the file turned out shorter than announced (send_response, reading
// again, ends the connection).
inline bool gather_whole(SessionState& state) {
    if (!state.response.send_body) {
        state.gather.assign(1, asio::buffer(state.head));
        return true;
    }
    if (start_gather(state) > inline_body_limit) {
        return false;
    }
    std::size_t small = 0;
    for (const BodyPiece& piece : state.response.body.pieces()) {
        if (!gather_piece(state, piece, small)) {
            return false;
        }
    }
    return true;
}

// Writes the head and then walks the body's pieces: text and small file pieces are gathered
// into one write with the head, a large file piece is streamed on its own. False when the
// connection must be dropped: it failed, or the file was shorter than announced.
template <class Stream> asio::awaitable<bool> send_response(Stream& stream, SessionState& state) {
    if (gather_whole(state)) {
        const auto ec = co_await write_all(stream, state.gather);
        co_return !ec;
    }
    const Body& body = state.response.body;
    auto& gather = state.gather;
    start_gather(state);
    std::size_t small = 0;
    for (const BodyPiece& piece : body.pieces()) {
        if (piece.source == BodyPiece::Source::file && piece.length > inline_body_limit - small) {
            if (!gather.empty()) {
                const auto ec = co_await write_all(stream, gather);
                if (ec) {
                    co_return false;
                }
                gather.clear();
            }
            const bool sent =
                co_await send_file_range(stream, body.file(), piece.offset, piece.length);
            if (!sent) {
                co_return false;
            }
            continue;
        }
        if (!gather_piece(state, piece, small)) {
            co_await write_all(stream, gather);
            co_return false;
        }
    }
    if (gather.empty()) {
        co_return true;
    }
    const auto ec = co_await write_all(stream, gather);
    co_return !ec;
}

// Decides the answer to a head the parser finished, or refused with `verdict`.
inline void answer_head(const boost::system::error_code& verdict, RequestParser& parser,
                        const Handler& handler, SessionState& state) {
    const unix_seconds now = state.clock.now();
    if (verdict == bhttp::error::header_limit) {
        refuse(state.response, 431, "431 Request Header Fields Too Large");
    } else if (verdict) {
        refuse(state.response, 400, "400 Bad Request");
    } else {
        exchange(parser.head(), handler, now, state.response);
    }
}

// What follows a response sent in full: how the busy spell ends, or nothing when the next
// request's bytes are already buffered.
inline std::optional<SessionEnd> after_response(const SessionState& state) {
    const Response& res = state.response;
    if (!res.keep_alive) {
        const bool unread = res.request_body == RequestBody::leave || state.buffer.size() > 0;
        return unread ? SessionEnd::drain : SessionEnd::closed;
    }
    if (state.buffer.size() == 0) {
        return SessionEnd::idle;
    }
    return std::nullopt;
}

} // namespace detail

// Where answering without waiting stopped, and what the request loop takes up from there.
enum class Pending {
    none,     // nothing: the busy spell ended as `end` says
    request,  // the next request is not whole yet, or has a body to read past
    response, // a response is ready but larger than one write takes
    rest,     // a response is gathered whole: `gather` past `sent` bytes is yet to be written
};

struct Ready {
    Pending pending;
    SessionEnd end = SessionEnd::closed;
};

// Answers the next request already whole in `state.buffer`, as far as no waiting is needed:
// a request with no body to read past gets its whole response gathered into `state.gather`
// (Pending::rest, nothing written yet). Anything else is left to the request loop
// (serve_until_idle).
inline Ready prepare_ready(const Handler& handler, SessionState& state) {
    Response& res = state.response;
    res.reset();
    RequestParser parser;
    std::size_t taken = 0;
    const auto verdict = detail::parse_buffered(state.buffer, parser, taken);
    if (!verdict) {
        return {Pending::request};
    }
    if (!*verdict && has_body(parser.head())) {
        return {Pending::request}; // the loop reads the head again, and the body
    }
    detail::answer_head(*verdict, parser, handler, state);
    if (parser.is_header_done()) {
        state.buffer.consume(taken);
    }
    write_response_head(state.head, res, state.clock.text());
    if (!detail::gather_whole(state)) {
        return {Pending::response};
    }
    state.sent = 0;
    return {Pending::rest};
}

// Writes the gathered response without waiting and goes on with the requests already whole in
// the buffer, for as long as each response leaves in one write.
template <class Stream>
Ready write_ready(Stream& stream, const Handler& handler, SessionState& state) {
    if constexpr (detail::is_socket<Stream>) {
        if (!stream.non_blocking()) {
            return {Pending::rest};
        }
    }
    for (;;) {
        boost::beast::buffers_suffix rest(state.gather);
        rest.consume(state.sent);
        boost::system::error_code ec;
        const std::size_t n = stream.write_some(rest, ec);
        if (ec == boost::asio::error::would_block) {
            return {Pending::rest};
        }
        if (ec) {
            state.response.body.clear();
            return {Pending::none, SessionEnd::closed};
        }
        state.sent += n;
        if (state.sent < boost::beast::buffer_bytes(state.gather)) {
            return {Pending::rest};
        }
        state.response.body.clear(); // the file closes as soon as its response is complete
        if (const auto end = detail::after_response(state)) {
            return {Pending::none, *end};
        }
        if (const Ready next = prepare_ready(handler, state); next.pending != Pending::rest) {
            return next;
        }
    }
}

// Answers the requests already whole in `state.buffer` with no waiting, as long as each has
// no body to read past and its response leaves in one write; the request loop
// (serve_until_idle) takes up whatever is left. Most keep-alive requests end here, without
// the cost of a coroutine.
template <class Stream>
Ready serve_ready(Stream& stream, const Handler& handler, SessionState& state) {
    const Ready ready = prepare_ready(handler, state);
    return ready.pending == Pending::rest ? write_ready(stream, handler, state) : ready;
}

namespace detail {

// Answers the requests on `stream` while it has bytes to read, one after another, in order,
// taking up where serve_ready stopped. The parser and response live only this long.
template <class Stream>
asio::awaitable<SessionEnd> serve_until_idle(Stream& stream, const Handler& handler,
                                             SessionState& state, Pending from) {
    Response& res = state.response;
    if (from == Pending::response || from == Pending::rest) {
        bool sent = false;
        if (from == Pending::response) {
            sent = co_await send_response(stream, state);
        } else {
            boost::beast::buffers_suffix rest(state.gather);
            rest.consume(state.sent);
            const auto [ec, n] = co_await asio::async_write(stream, rest, use_tuple);
            sent = !ec;
        }
        res.body.clear();
        if (!sent) {
            co_return SessionEnd::closed;
        }
        if (const auto end = after_response(state)) {
            co_return *end;
        }
    }
    for (;;) {
        res.reset();
        RequestParser parser;
        const auto ec = co_await read_head(stream, state.buffer, parser);
        if (ec && !is_parse_error(ec)) {
            co_return SessionEnd::closed; // the client left or the connection failed
        }
        answer_head(ec, parser, handler, state);
        if (res.request_body == RequestBody::skip) {
            const RequestHead& head = parser.head();
            BodySkipper body = head.chunked ? BodySkipper::chunked()
                                            : BodySkipper::with_length(*head.content_length);
            const BodyEnd end = co_await skip_body(stream, state.buffer, body);
            if (end == BodyEnd::failed) {
                co_return SessionEnd::closed;
            }
            if (end == BodyEnd::bad) {
                refuse(res, 400, "400 Bad Request");
            }
        }
        write_response_head(state.head, res, state.clock.text());
        const bool sent = co_await send_response(stream, state);
        res.body.clear(); // the file closes as soon as its response is complete
        if (!sent) {
            co_return SessionEnd::closed;
        }
        if (const auto end = after_response(state)) {
            co_return *end;
        }
    }
}

} // namespace detail

// Serves requests on `stream` one after another until the client closes, a response closes
// the connection, or the connection fails; then closes the stream. The listener does the same
// for sockets, but lets go of the state while a connection is idle or draining.
template <class Stream>
boost::asio::awaitable<void> serve_connection(Stream& stream, const Handler& handler) {
    SessionState state;
    for (;;) {
        if (const auto ec = co_await detail::read_more(stream, state.buffer); ec) {
            break;
        }
        const Ready ready = serve_ready(stream, handler, state);
        SessionEnd end = ready.end;
        if (ready.pending != Pending::none) {
            end = co_await detail::serve_until_idle(stream, handler, state, ready.pending);
        }
        if (end != SessionEnd::idle) {
            break;
        }
    }
    if constexpr (requires { stream.close(); }) {
        stream.close();
    }
}

} // namespace http
