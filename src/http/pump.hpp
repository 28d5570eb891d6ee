#pragma once

// The two ways a connection carries out its conversation's steps: at once, for as long as no
// step has to wait, and in a coroutine that waits where one has to. Both are written against
// any stream with non-blocking read_some and write_some and an async_wait for readiness: a
// socket in the server, an in-memory stream in tests and fuzzing.

#include "http/conversation.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http {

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
            done = stream.write_some(conversation.output(), ec);
        } else {
            return step;
        }
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
            return step;
        }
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
}

// Carries out `conversation`'s steps on `stream`, waiting for the stream where a step has
// to, until the busy spell ends; returns how (idle, close or drain).
template <class Stream>
boost::asio::awaitable<Step> pump_until_done(Stream& stream, Conversation& conversation) {
    using boost::asio::socket_base;
    for (;;) {
        const Step step = pump(stream, conversation);
        if (step != Step::read && step != Step::write) {
            co_return step;
        }
        const auto wait = step == Step::read ? socket_base::wait_read : socket_base::wait_write;
        const auto [ec] =
            co_await stream.async_wait(wait, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) {
            conversation.failed();
        }
    }
}

} // namespace http
