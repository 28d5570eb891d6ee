#pragma once

// The two ways a connection carries out its conversation's steps: at once, for as long as no
// step has to wait, and in a coroutine that waits where one has to. Both are written against
// any stream with non-blocking read_some and write_some and their async forms: a
// socket in the server, an in-memory stream in tests and fuzzing.

#include "http/conversation.hpp"
#include "platform/closing.hpp"
#include "platform/would_block.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <span>
#include <tuple>
#include <utility>

namespace http {

namespace detail {

// Tells `conversation` how the read or write it asked for in `step` went.
inline void report(Conversation& conversation, Step step, const boost::system::error_code& ec,
                   std::size_t done) {
    if (ec == boost::asio::error::eof) {
        conversation.ended();
    } else if (ec) {
        conversation.failed();
    } else if (step == Step::read) {
        conversation.arrived(done);
    } else {
        conversation.written(done);
    }
}

// Whether `stream` takes flags for its writes, as a socket does.
template <class Stream>
concept WritesWithFlags = requires(Stream& stream, std::span<const boost::asio::const_buffer> b,
                                   boost::system::error_code& ec) {
    stream.send(b, last_write_flags, ec);
};

// Writes what `conversation` has to send. The last bytes before the connection is half-closed
// go with last_write_flags, so that they may wait for the connection's end and leave with it.
template <class Stream>
std::size_t write_output(Stream& stream, const Conversation& conversation,
                         boost::system::error_code& ec) {
    if constexpr (WritesWithFlags<Stream>) {
        if (conversation.output_ends_connection()) {
            return stream.send(conversation.output(), last_write_flags, ec);
        }
    }
    return stream.write_some(conversation.output(), ec);
}

template <class Stream, class Token>
auto async_write_output(Stream& stream, const Conversation& conversation, Token&& token) {
    if constexpr (WritesWithFlags<Stream>) {
        return stream.async_send(conversation.output(),
                                 conversation.output_ends_connection() ? last_write_flags : 0,
                                 std::forward<Token>(token));
    } else {
        return stream.async_write_some(conversation.output(), std::forward<Token>(token));
    }
}

} // namespace detail

// Carries out `conversation`'s steps on `stream` until one would wait: returns that step
// (read or write), or how the busy spell ended (idle, close or drain).
template <class Stream> Step pump(Stream& stream, Conversation& conversation) {
    for (;;) {
        const Step step = conversation.step();
        boost::system::error_code ec;
        std::size_t done = 0;
        if (step == Step::read) {
            done = stream.read_some(conversation.read_space(), ec);
        } else if (step == Step::write) {
            done = detail::write_output(stream, conversation, ec);
        } else {
            return step;
        }
        if (would_block(ec)) {
            return step;
        }
        detail::report(conversation, step, ec, done);
    }
}

// Carries out `conversation`'s steps on `stream` until the busy spell ends, a step that has
// to wait being left to the event loop; returns how the spell ended (idle, close or drain).
template <class Stream>
boost::asio::awaitable<Step> pump_until_done(Stream& stream, Conversation& conversation) {
    constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    for (Step step = pump(stream, conversation);;) {
        boost::system::error_code ec;
        std::size_t asked = 0;
        std::size_t done = 0;
        if (step == Step::read) {
            const auto space = conversation.read_space();
            asked = space.size();
            std::tie(ec, done) = co_await stream.async_read_some(space, use_tuple);
        } else if (step == Step::write) {
            asked = boost::asio::buffer_size(conversation.output());
            std::tie(ec, done) =
                co_await detail::async_write_output(stream, conversation, use_tuple);
        } else {
            co_return step;
        }
        detail::report(conversation, step, ec, done);
        // The event loop took what there was, or what the socket had room for: trying again at
        // once would only be told to wait.
        const bool took_what_there_was = !ec && done < asked && conversation.step() == step;
        if (!took_what_there_was) {
            step = pump(stream, conversation);
        }
    }
}

} // namespace http
