#pragma once

// One connection's request loop: read a head, route it, answer, drain any body, repeat.
// It is written against any Beast-style async stream, so tests and fuzzers can run it over
// an in-memory stream; a socket additionally gets direct read and write attempts and the
// closing handshake.

#include "http/message.hpp"
#include "http/request_parser.hpp"
#include "http/response_head.hpp"
#include "http/router.hpp"
#include "http/target.hpp"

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
#include <tuple>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace http {

// A request head may take 1 MiB; up to 4 KiB more is read before it is refused.
inline constexpr std::size_t max_header_bytes = 1 << 20;
inline constexpr std::size_t header_read_slack = 4096;

// What a connection needs only while it is busy with requests. The listener keeps a few
// between busy spells, so that once the server is warm a request allocates next to nothing.
struct SessionState {
    boost::beast::flat_buffer buffer;
    Response response;
    std::string head;
    DateClock clock;
    std::vector<char> small_body; // a small file body read whole, to leave with the head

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
    }
};

namespace detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// File bytes are copied through a buffer of copy_chunk bytes, and bodies up to
// inline_body_limit leave in the same write as the head. They are copied rather than handed to the
// kernel by reference (sendfile) because a file truncated while its pages wait in the socket buffer
// then goes out as zeros under a 200, and a client resuming such a download keeps the corruption.
inline constexpr std::size_t copy_chunk = 256 * 1024;
inline constexpr std::size_t inline_body_limit = 64 * 1024;

inline bool is_parse_error(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

template <class Stream>
inline constexpr bool is_socket = std::is_same_v<Stream, asio::ip::tcp::socket>;

// Reads what has arrived into `buffer`. A non-blocking socket is first read without waiting:
// after a readiness wait or behind a pipelined request the bytes are usually there already,
// and a direct read saves a round through the event loop.
template <class Stream>
asio::awaitable<boost::system::error_code> read_more(Stream& stream,
                                                     boost::beast::flat_buffer& buffer) {
    const std::size_t room =
        std::clamp<std::size_t>(buffer.capacity() - buffer.size(), 512, 64 * 1024);
    const auto space = buffer.prepare(room);
    boost::system::error_code ec;
    std::size_t n = 0;
    if constexpr (is_socket<Stream>) {
        if (stream.non_blocking()) {
            n = stream.read_some(space, ec);
            if (ec != asio::error::would_block) {
                buffer.commit(n);
                co_return ec;
            }
        }
    }
    std::tie(ec, n) = co_await stream.async_read_some(space, use_tuple);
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

// Feeds `buffer` to `parser` until `done(parser)`, reading as needed. Empty lines before a
// request line are dropped, as some clients send one after a body (RFC 9112 section 2.2).
// A clean end of the connection before any request byte is error::end_of_stream.
template <class Stream, class Done>
asio::awaitable<boost::system::error_code>
parse_until(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser, Done done) {
    for (;;) {
        if (!parser.got_some()) {
            const auto* data = static_cast<const char*>(buffer.data().data());
            std::size_t skip = 0;
            while (skip < buffer.size() &&
                   (data[skip] == '\n' ||
                    (data[skip] == '\r' && skip + 1 < buffer.size() && data[skip + 1] == '\n'))) {
                skip += data[skip] == '\r' ? 2 : 1;
            }
            buffer.consume(skip);
        }
        std::size_t used = 0;
        if (buffer.size() > 0) {
            boost::system::error_code ec;
            used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (done(parser)) {
                co_return boost::system::error_code{};
            }
            if (ec && ec != bhttp::error::need_more) {
                co_return ec;
            }
        }
        if (used > 0) {
            continue; // the parser may take more of what is buffered
        }
        const auto ec = co_await read_more(stream, buffer);
        if (ec == asio::error::eof) {
            if (parser.got_some()) {
                co_return boost::system::error_code(bhttp::error::partial_message);
            }
            co_return boost::system::error_code(bhttp::error::end_of_stream);
        }
        if (ec) {
            co_return ec;
        }
    }
}

// Ends the connection after a response that said it would close. Where request bytes may
// still be unread, stop sending and read until the peer closes, so that they do not turn into
// a reset that destroys the response before the client has read it (RFC 9112 section 9.6).
template <class Stream>
asio::awaitable<void> close_connection(Stream& stream, bool input_may_follow) {
    if constexpr (is_socket<Stream>) {
        boost::system::error_code ec;
        if (!input_may_follow) {
            stream.close(ec);
            co_return;
        }
        stream.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        std::array<char, 4096> sink;
        std::size_t total = 0;
        while (!ec && total < 1024 * 1024) {
            auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
            ec = read_ec;
            total += n;
        }
        stream.close(ec);
    } else if constexpr (requires { stream.close(); }) {
        stream.close();
    }
}

// Sends `length` bytes of `file` from `offset`; false when the file ended early or the
// peer went away, and the connection must then be dropped.
template <class Stream>
asio::awaitable<bool> send_file_range(Stream& stream, const File& file, std::uint64_t offset,
                                      std::uint64_t length, std::unique_ptr<char[]>& scratch) {
    if (!scratch) {
        scratch = std::make_unique<char[]>(copy_chunk);
    }
    while (length > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, copy_chunk));
        std::int64_t got = file.read_at(scratch.get(), want, offset);
        if (got <= 0) {
            co_return false;
        }
        const auto ec =
            co_await write_all(stream, asio::buffer(scratch.get(), static_cast<std::size_t>(got)));
        if (ec) {
            co_return false;
        }
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::uint64_t>(got);
    }
    co_return true;
}

// Writes the head and body of the state's response; false when the connection must be dropped.
template <class Stream> asio::awaitable<bool> send_response(Stream& stream, SessionState& state) {
    const std::string& head = state.head;
    Response& response = state.response;
    Response::FileBody* body = response.send_body() ? response.file_body() : nullptr;
    if (!body) {
        std::array<asio::const_buffer, 2> buffers{
            asio::buffer(head),
            asio::buffer(response.send_body() ? response.text() : std::string_view{})};
        const auto ec = co_await write_all(stream, buffers);
        co_return !ec;
    }
    std::unique_ptr<char[]> scratch;
    const File& file = body->file;
    bool multipart = !body->heads.empty();
    // A small single body goes out with the head in one write.
    if (!multipart && (body->ranges.empty() || body->ranges.front().length <= inline_body_limit)) {
        std::size_t length =
            body->ranges.empty() ? 0 : static_cast<std::size_t>(body->ranges.front().length);
        std::size_t got = 0;
        if (length > 0) {
            state.small_body.resize(length);
            while (got < length) {
                std::int64_t n = file.read_at(state.small_body.data() + got, length - got,
                                              body->ranges.front().first + got);
                if (n <= 0) {
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
        }
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                  asio::buffer(state.small_body.data(), got)};
        const auto ec = co_await write_all(stream, buffers);
        co_return !ec && got == length;
    }
    if (const auto ec = co_await write_all(stream, asio::buffer(head)); ec) {
        co_return false;
    }
    for (std::size_t i = 0; i < body->ranges.size(); ++i) {
        if (multipart) {
            const auto ec = co_await write_all(stream, asio::buffer(body->heads[i]));
            if (ec) {
                co_return false;
            }
        }
        const bool sent = co_await send_file_range(stream, file, body->ranges[i].first,
                                                   body->ranges[i].length, scratch);
        if (!sent) {
            co_return false;
        }
    }
    if (multipart) {
        const auto ec = co_await write_all(stream, asio::buffer(body->tail));
        co_return !ec;
    }
    co_return true;
}

// Serves requests while the connection has bytes to read: returns true after a response that
// keeps the connection open with nothing pipelined behind it, false when the connection is
// done. The read buffer, parser and response live only this long.
template <class Stream>
asio::awaitable<bool> serve_until_idle(Stream& stream, const Handler& handler,
                                       SessionState& state) {
    boost::beast::flat_buffer& buffer = state.buffer;
    Response& response = state.response;
    std::string& head = state.head;
    DateClock& clock = state.clock;

    // A reply the server makes itself, outside the handler.
    auto plain_reply = [&](unsigned status, std::string_view text) {
        response.reset();
        ResponseWriter w(response);
        w.error(status, text);
    };

    for (;;) {
        response.reset();
        RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(max_header_bytes + header_read_slack));
        const auto read_ec = co_await parse_until(
            stream, buffer, parser, [](const RequestParser& p) { return p.is_header_done(); });
        if (read_ec) {
            if (read_ec == bhttp::error::header_limit) {
                plain_reply(431, "431 Request Header Fields Too Large");
            } else if (is_parse_error(read_ec)) {
                plain_reply(400, "400 Bad Request");
            } else {
                co_return false; // the client closed or the connection failed
            }
            write_response_head(head, response, clock.now(), false, 11);
            co_await send_response(stream, state);
            co_await close_connection(stream, true);
            co_return false;
        }

        RequestHead& req = parser.head();
        const unsigned version = req.version;
        bool keep_alive = parser.keep_alive();
        const bool is_connect = req.method == bhttp::verb::connect;

        Request r;
        r.method = req.method;
        r.method_text = req.method_text;
        r.version = version;
        r.fields = &req.fields;

        std::optional<Target> target;
        if (Framing framing = check_framing(req); framing != Framing::ok) {
            if (framing == Framing::not_implemented) {
                plain_reply(501, "501 Not Implemented");
            } else {
                plain_reply(400, "400 Bad Request");
            }
            keep_alive = false;
        } else if (target = parse_target(req.target, is_connect); !target) {
            plain_reply(400, "400 Bad Request");
            keep_alive = false;
        } else {
            Route route = route_request(*target, is_connect, req.method == bhttp::verb::options);
            switch (route.kind) {
            case Route::Kind::options_asterisk:
                response.set_text({});
                break;
            case Route::Kind::bad_asterisk:
                plain_reply(400, "400 Bad Request");
                keep_alive = false;
                break;
            case Route::Kind::redirect:
                response.status = 301;
                response.set("Location", std::move(route.location));
                response.set_text({});
                break;
            case Route::Kind::handler: {
                r.path = std::move(target->path);
                r.query = target->query;
                ResponseWriter w(response);
                handler(w, r);
                break;
            }
            }
        }

        const bool has_body =
            parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
        if (has_body && keep_alive) {
            // A client waiting for 100 Continue gets the final answer instead and may never
            // send the body; which it does cannot be known, so the connection ends here.
            auto expect = req.fields.find(bhttp::field::expect);
            if (expect != req.fields.end() &&
                boost::beast::iequals(expect->value(), "100-continue")) {
                keep_alive = false;
            } else {
                // The parser discards the body as it streams past.
                parser.eager(true);
                const auto ec = co_await parse_until(
                    stream, buffer, parser, [](const RequestParser& p) { return p.is_done(); });
                if (ec && !is_parse_error(ec)) {
                    co_return false;
                }
                if (ec) {
                    plain_reply(400, "400 Bad Request");
                    keep_alive = false;
                }
            }
        }

        if (req.method == bhttp::verb::head) {
            response.omit_body();
        }
        write_response_head(head, response, clock.now(), keep_alive, version);
        const bool sent = co_await send_response(stream, state);
        if (!sent) {
            co_return false;
        }
        if (!keep_alive) {
            co_await close_connection(stream, buffer.size() > 0 || !parser.is_done());
            co_return false;
        }
        if (buffer.size() == 0) {
            co_return true;
        }
    }
}

} // namespace detail

// Serves requests on `stream` one after another until the client closes, a response closes
// the connection, or the connection fails. Responses leave in request order. The listener
// does the same for sockets, but lets go of the coroutine while a connection is idle.
template <class Stream>
boost::asio::awaitable<void> serve_connection(Stream& stream, const Handler& handler) {
    SessionState state;
    for (;;) {
        const bool idle = co_await detail::serve_until_idle(stream, handler, state);
        if (!idle) {
            co_return;
        }
    }
}

} // namespace http
