#pragma once

// One connection's conversation, without the connection: it is told what arrived and what was
// written, and it says what the connection does next. Reading heads, reading request bodies
// past, answering, writing the response head, laying out the body for sending and what
// follows a response are all decided here, once; the pumps (pump.hpp) only carry the steps out.

#include "http/http_date.hpp"
#include "http/message.hpp"
#include "http/request_body.hpp"
#include "http/request_parser.hpp"
#include "http/response_head.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace http {

// What the connection does next.
enum class Step {
    read,  // read what has arrived into read_space(), then tell arrived(), ended() or failed()
    write, // write from output(), then tell written() or failed()
    idle,  // the last response kept the connection open and nothing more is buffered
    close, // the connection is done
    drain, // a closing response has been sent: stop sending, then read and discard until the
           // client leaves, so that unread bytes do not turn the close into a reset that
           // destroys the response before the client has read it (RFC 9112 section 9.6)
};

// A response as the conversation began to send it, for tests that check the bytes sent.
struct Answer {
    unsigned status = 0;
    bool body_sent = true; // false for HEAD: the head announces a body that never follows
};

class Conversation {
public:
    // File bytes are copied through a buffer of copy_chunk bytes, and file pieces that add up
    // to no more than inline_body_limit leave in the same write as the head. They are copied
    // rather than handed to the kernel by reference (sendfile) because a file truncated while
    // its pages wait in the socket buffer then goes out as zeros under a 200, and a client
    // resuming such a download keeps the corruption.
    // A chunk small enough to stay in the core's near caches between the read that fills it
    // and the write that empties it, and large enough that the two system calls per chunk
    // stay few: at 1 MiB pages 256 KiB cost about a third more CPU per byte than 32 KiB (on
    // an Intel VM), and 8 or 16 KiB lose to the calls; 64 KiB halves the calls of 32 KiB and
    // served a fifth more MB/s than 32 or 128 KiB on an AMD VM, where each call costs more.
    static constexpr std::size_t copy_chunk = 64 * 1024;
    static constexpr std::size_t inline_body_limit = 64 * 1024;

    // Begins a busy spell of a connection whose requests `handler` answers, with `bytes` that
    // have already arrived.
    void begin(const Handler& handler, std::string_view bytes);

    // What the connection does next. Answering the requests whose bytes are in happens here.
    Step step();

    // Where the next read puts its bytes; `arrived` commits them.
    boost::asio::mutable_buffer read_space();
    void arrived(std::size_t bytes);
    // The client closed its side of the connection.
    void ended();
    // Reading or writing failed; the connection is dropped.
    void failed();

    // What is left to write; `written` takes the bytes off its front.
    std::span<const boost::asio::const_buffer> output() const {
        return {gather_.data() + first_, gather_.size() - first_};
    }
    void written(std::size_t bytes);
    // Whether output() holds all that is left of the response being sent.
    bool output_is_whole_response() const {
        return phase_ == Phase::respond && piece_ == response_.body.pieces().size();
    }

    // Whether output() holds all that is left to send before the connection is closed.
    bool output_ends_connection() const {
        return output_is_whole_response() && !response_.keep_alive;
    }

    // Lets go of what one unusual request made large and of the handler, so that a pooled
    // conversation stays small between busy spells.
    void trim();

    // Each response begun from now on is added to `answers`, for tests; nullptr stops it.
    void record_answers(std::vector<Answer>* answers) { answers_ = answers; }

private:
    enum class Phase { head, body, respond, closing, done };

    void next_request();
    void read_head();
    void answer(const boost::system::error_code& verdict);
    void skip_body();
    void start_response();
    void lay_out();
    bool lay_out_file(const BodyPiece& piece, std::size_t& small);
    void finish_response();

    const Handler* handler_ = nullptr;
    Phase phase_ = Phase::head;
    bool cut_short_ = false; // the file ended before the body did: what is gathered is the last

    boost::beast::flat_buffer buffer_;
    // Reused from request to request, so that its storage is allocated once.
    RequestParser parser_;
    bool head_started_ = false; // whether the head's first byte has arrived
    std::size_t taken_ = 0;     // bytes of the head the parser has taken
    BodySkipper body_ = BodySkipper::none();

    Response response_;
    std::string head_;
    // The Date the responses carry: the second in which the last request was answered.
    HttpDateText date_;
    std::size_t piece_ = 0;         // the next body piece to lay out
    std::uint64_t piece_sent_ = 0;  // bytes of that piece laid out already
    std::vector<char> small_;       // small file pieces, read whole to leave with the head
    std::unique_ptr<char[]> chunk_; // a piece of a large file piece
    std::vector<boost::asio::const_buffer> gather_;
    std::size_t first_ = 0; // buffers of gather_ already written

    std::vector<Answer>* answers_ = nullptr;
};

} // namespace http
