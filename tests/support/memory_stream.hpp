#pragma once

// The server's end of a connection, in memory, for driving the server's own connection code
// (http/connection.hpp) without sockets: the client's bytes arrive in the pieces given, one piece
// per asynchronous read, and the server's writes are cut to at most a given size, each write
// that went through followed by one that would block, so the waiting paths run as well as the
// direct ones.

#include "http/connection.hpp"
#include "http/message.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// What passes over one in-memory connection, and what became of it.
struct Wire {
    std::vector<std::string> pieces; // the client's bytes, in the pieces the server reads them
    std::size_t write_size = std::numeric_limits<std::size_t>::max();

    std::size_t piece = 0;   // the piece being read
    std::size_t offset = 0;  // bytes of it read
    bool arrived = false;    // whether the piece being read has arrived
    bool write_ready = true; // whether the next write goes through
    std::string out;         // what the server wrote
    std::size_t unread() const {
        std::size_t left = 0;
        for (std::size_t i = piece; i < pieces.size(); ++i) {
            left += pieces[i].size() - (i == piece ? offset : 0);
        }
        return left;
    }
    bool half_closed = false; // the server stopped sending
    bool closed = false;      // the server closed the connection
    bool wrote_after_half_close = false;
    bool read_after_half_close = false; // the server lingered, reading what the client sent
    // Each write that went through: its bytes, and the flags it went with; listed only where
    // record_writes asks for it, as the list allocates.
    bool record_writes = false;
    struct Write {
        std::size_t bytes;
        boost::asio::socket_base::message_flags flags;
    };
    std::vector<Write> writes;
    // Wires that share a clock note when each write, the half-close and the close happened on
    // it, which orders what the server did across connections.
    std::shared_ptr<std::size_t> clock;
    std::size_t last_write_at = 0;
    std::size_t half_closed_at = 0;
    std::size_t closed_at = 0;
    void note(std::size_t& at) {
        if (clock) {
            at = ++*clock;
        }
    }
};

class MemoryStream {
public:
    using executor_type = boost::asio::io_context::executor_type;

    MemoryStream(boost::asio::io_context& io, std::shared_ptr<Wire> wire)
        : executor_(io.get_executor()), wire_(std::move(wire)) {}
    MemoryStream(MemoryStream&& other) noexcept = default;
    MemoryStream& operator=(MemoryStream&& other) noexcept {
        if (this != &other) {
            boost::system::error_code ignored;
            close(ignored);
            executor_ = other.executor_;
            wire_ = std::move(other.wire_);
        }
        return *this;
    }
    ~MemoryStream() {
        boost::system::error_code ignored;
        close(ignored);
    }

    // The server closed the connection; closing again does nothing.
    void close(boost::system::error_code& ec) {
        ec = {};
        if (wire_) {
            wire_->closed = true;
            wire_->note(wire_->closed_at);
            wire_.reset();
        }
    }

    executor_type get_executor() const { return executor_; }

    // What has arrived of the piece being read; eof once the client has sent every piece.
    std::size_t read_some(boost::asio::mutable_buffer into, boost::system::error_code& ec) {
        Wire& w = *wire_;
        ec = {};
        w.read_after_half_close = w.read_after_half_close || w.half_closed;
        if (w.piece == w.pieces.size()) {
            ec = boost::asio::error::eof;
            return 0;
        }
        if (!w.arrived) {
            ec = boost::asio::error::would_block;
            return 0;
        }
        const std::string& piece = w.pieces[w.piece];
        const std::size_t n = std::min(into.size(), piece.size() - w.offset);
        std::copy_n(piece.data() + w.offset, n, static_cast<char*>(into.data()));
        w.offset += n;
        if (w.offset == piece.size()) {
            ++w.piece;
            w.offset = 0;
            w.arrived = false;
        }
        return n;
    }

    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        return send(buffers, 0, ec);
    }

    // A write with a socket's flags, which the wire records beside it.
    template <class Buffers>
    std::size_t send(const Buffers& buffers, boost::asio::socket_base::message_flags flags,
                     boost::system::error_code& ec) {
        Wire& w = *wire_;
        ec = {};
        if (!w.write_ready) {
            ec = boost::asio::error::would_block;
            return 0;
        }
        w.wrote_after_half_close = w.wrote_after_half_close || w.half_closed;
        std::size_t n = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && n < w.write_size; ++it) {
            const boost::asio::const_buffer b(*it);
            const std::size_t take = std::min(b.size(), w.write_size - n);
            w.out.append(static_cast<const char*>(b.data()), take);
            n += take;
        }
        w.write_ready = w.write_size == std::numeric_limits<std::size_t>::max();
        if (w.record_writes) {
            w.writes.push_back({n, flags});
        }
        w.note(w.last_write_at);
        return n;
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return async_send(buffers, 0, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_send(const Buffers& buffers, boost::asio::socket_base::message_flags flags,
                    Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, flags](auto handler) {
                wire_->write_ready = true;
                boost::system::error_code ec;
                const std::size_t n = send(buffers, flags, ec);
                complete_later(std::move(handler), ec, n);
            },
            token);
    }

    template <class Token> auto async_read_some(boost::asio::mutable_buffer into, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, into](auto handler) {
                wire_->arrived = true;
                boost::system::error_code ec;
                const std::size_t n = read_some(into, ec);
                complete_later(std::move(handler), ec, n);
            },
            token);
    }

    // Everything written counts as received at once; the client's bytes not yet read are
    // what a close could destroy the response over.
    bool close_could_reset() const { return wire_->unread() > 0; }

    void shutdown(boost::asio::socket_base::shutdown_type, boost::system::error_code& ec) {
        ec = {};
        wire_->half_closed = true;
        wire_->note(wire_->half_closed_at);
    }

private:
    // An operation's result reaches its handler from the event loop, as a socket's does.
    template <class Handler>
    void complete_later(Handler handler, boost::system::error_code ec, std::size_t n) {
        boost::asio::post(executor_, [handler = std::move(handler), ec, n]() mutable {
            std::move(handler)(ec, n);
        });
    }

    executor_type executor_;
    std::shared_ptr<Wire> wire_;
};

// Splits `input` into pieces of at most `size` bytes.
inline std::vector<std::string> pieces_of(std::string_view input, std::size_t size) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < input.size(); at += size) {
        pieces.emplace_back(input.substr(at, size));
    }
    return pieces;
}

// Serves one connection whose client sends `wire.pieces` and then closes, with the server's
// own connection code on `worker`'s loop; returns the wire as the connection left it.
// `answers`, where given, receives each response the server began.
inline std::shared_ptr<Wire> converse(http::Worker& worker, Wire wire,
                                      std::vector<http::Answer>* answers = nullptr) {
    auto shared = std::make_shared<Wire>(std::move(wire));
    worker.answers = answers;
    http::serve(worker, MemoryStream(worker, shared));
    worker.restart();
    worker.run();
    worker.answers = nullptr;
    return shared;
}

// The same on a loop of its own.
inline std::shared_ptr<Wire> converse(const http::Handler& handler, Wire wire,
                                      std::vector<http::Answer>* answers = nullptr) {
    http::Worker worker(handler);
    return converse(worker, std::move(wire), answers);
}

} // namespace support
