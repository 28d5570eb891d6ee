#include "http/conversation.hpp"
#include "http/exchange.hpp"
#include "http/kept_storage.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

std::string_view text_of(const boost::beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// How many bytes of empty lines `data` begins with; some clients send one after a body, and
// they are skipped before a request line (RFC 9112 section 2.2). A CR at the very end is not
// counted, as its LF may still be on its way.
std::size_t leading_empty_lines(std::string_view data) {
    std::size_t skip = 0;
    while (skip < data.size() && (data[skip] == '\n' || data.substr(skip).starts_with("\r\n"))) {
        skip += data[skip] == '\r' ? 2 : 1;
    }
    return skip;
}

// Reads `size` bytes of `file` at `offset` into `to`; false when the file ended first.
bool read_fully(const File& file, char* to, std::size_t size, std::uint64_t offset) {
    for (std::size_t got = 0; got < size;) {
        const std::int64_t n = file.read_at(to + got, size - got, offset + got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

void Conversation::begin(const Handler& handler, std::string_view bytes) {
    handler_ = &handler;
    next_request();
    const auto space = buffer_.prepare(bytes.size());
    std::memcpy(space.data(), bytes.data(), bytes.size());
    buffer_.commit(bytes.size());
}

Step Conversation::step() {
    for (;;) {
        switch (phase_) {
        case Phase::head:
            read_head();
            if (phase_ == Phase::head) {
                return Step::read;
            }
            break;
        case Phase::body:
            skip_body();
            if (phase_ == Phase::body) {
                return Step::read;
            }
            break;
        case Phase::respond:
            if (first_ < gather_.size()) {
                return Step::write;
            }
            finish_response();
            if (phase_ == Phase::head && buffer_.size() == 0) {
                return Step::idle;
            }
            break;
        case Phase::closing:
            return Step::drain;
        case Phase::done:
            return Step::close;
        }
    }
}

asio::mutable_buffer Conversation::read_space() {
    const std::size_t room =
        std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), 512, 64 * 1024);
    return buffer_.prepare(room);
}

void Conversation::arrived(std::size_t bytes) {
    buffer_.commit(bytes);
}

void Conversation::ended() {
    // A head cut short was checked byte by byte as it came, so it gets no answer now that one
    // read of all its bytes would not get too.
    failed();
}

void Conversation::failed() {
    response_.body.clear();
    gather_.clear();
    first_ = 0;
    phase_ = Phase::done;
}

void Conversation::written(std::size_t bytes) {
    while (bytes > 0) {
        asio::const_buffer& next = gather_[first_];
        const std::size_t taken = std::min(bytes, next.size());
        next += taken;
        bytes -= taken;
        first_ += next.size() == 0 ? 1 : 0; // no buffer is gathered empty
    }
    if (first_ == gather_.size()) {
        gather_.clear();
        first_ = 0;
        if (!cut_short_) {
            lay_out();
        }
    }
}

void Conversation::trim() {
    handler_ = nullptr;
    parser_.reset(); // keeps only what an ordinary head needs
    buffer_.clear();
    if (buffer_.capacity() > kept_storage_limit) {
        buffer_.shrink_to_fit();
    }
    if (small_.capacity() > kept_storage_limit) {
        small_ = {};
    }
    chunk_.reset();
    response_.reset();
    response_.body.shrink();
    if (head_.capacity() > kept_storage_limit) {
        head_ = {};
    }
    if (gather_.capacity() > 64) {
        gather_ = {};
    }
}

void Conversation::next_request() {
    phase_ = Phase::head;
    head_started_ = false;
    taken_ = 0;
    response_.reset();
}

void Conversation::read_head() {
    if (!head_started_) {
        buffer_.consume(leading_empty_lines(text_of(buffer_)));
        // A lone CR may begin an empty line or a request line; only the next byte tells.
        if (buffer_.size() == 0 || text_of(buffer_) == "\r") {
            return;
        }
        parser_.reset();
        head_started_ = true;
    }
    if (buffer_.size() == taken_) {
        return;
    }
    boost::system::error_code ec;
    taken_ += parser_.feed(buffer_.data() + taken_, ec);
    if (parser_.is_header_done() || (ec && ec != bhttp::error::need_more)) {
        answer(ec);
    }
}

void Conversation::answer(const boost::system::error_code& verdict) {
    const auto now = static_cast<unix_seconds>(std::time(nullptr));
    date_.format(now);
    if (verdict == bhttp::error::header_limit) {
        refuse(response_, 431, "431 Request Header Fields Too Large");
    } else if (verdict) {
        refuse(response_, 400, "400 Bad Request");
    } else {
        buffer_.consume(taken_);
        exchange(parser_.head(), *handler_, now, response_);
    }
    if (response_.request_body != RequestBody::skip) {
        return start_response();
    }
    body_ = BodySkipper::of(parser_.head().framing);
    phase_ = Phase::body;
}

void Conversation::skip_body() {
    buffer_.consume(body_.feed(text_of(buffer_)));
    switch (body_.status()) {
    case BodySkipper::Status::more:
        return;
    case BodySkipper::Status::bad:
        refuse(response_, 400, "400 Bad Request");
        break;
    case BodySkipper::Status::done:
        break;
    }
    start_response();
}

void Conversation::start_response() {
    phase_ = Phase::respond;
    if (answers_ != nullptr) {
        answers_->push_back({response_.status, response_.send_body});
    }
    write_response_head(head_, response_, date_.text());
    gather_.assign(1, asio::buffer(head_));
    first_ = 0;
    piece_ = 0;
    piece_sent_ = 0;
    cut_short_ = false;
    const auto pieces = response_.body.pieces();
    if (!response_.send_body) {
        piece_ = pieces.size();
        return;
    }
    std::uint64_t file_bytes = 0;
    for (const BodyPiece& piece : pieces) {
        file_bytes += piece.source == BodyPiece::Source::file ? piece.length : 0;
    }
    const auto room =
        static_cast<std::size_t>(std::min<std::uint64_t>(file_bytes, inline_body_limit));
    if (small_.size() < room) {
        small_.resize(room);
    }
    lay_out();
}

// Gathers what the next write sends: text pieces and small file pieces up to
// inline_body_limit, and at most one chunk of a large file piece, which ends the write.
void Conversation::lay_out() {
    const auto pieces = response_.body.pieces();
    std::size_t small = 0; // bytes of small_ in use
    while (piece_ < pieces.size()) {
        const BodyPiece& piece = pieces[piece_];
        if (piece.source == BodyPiece::Source::text) {
            if (piece.length > 0) {
                gather_.push_back(asio::buffer(response_.body.text(piece)));
            }
            ++piece_;
        } else if (!lay_out_file(piece, small)) {
            return;
        }
    }
}

// Adds what is left of a file piece, whole into small_ when it fits, else its next chunk;
// false when that ends the write, or when the file ended early (cut_short_).
bool Conversation::lay_out_file(const BodyPiece& piece, std::size_t& small) {
    const std::uint64_t left = piece.length - piece_sent_;
    const bool whole = piece_sent_ == 0 && left <= inline_body_limit - small;
    char* to = nullptr;
    std::size_t size = 0;
    if (whole) {
        to = small_.data() + small;
        size = static_cast<std::size_t>(left);
    } else {
        if (!chunk_) {
            chunk_ = std::make_unique<char[]>(copy_chunk);
        }
        to = chunk_.get();
        size = static_cast<std::size_t>(std::min<std::uint64_t>(left, copy_chunk));
    }
    if (!read_fully(response_.body.file(), to, size, piece.offset + piece_sent_)) {
        cut_short_ = true;
        return false;
    }
    if (size > 0) {
        gather_.push_back(asio::buffer(to, size));
    }
    small += whole ? size : 0;
    piece_sent_ += size;
    if (piece_sent_ == piece.length) {
        ++piece_;
        piece_sent_ = 0;
    }
    return whole;
}

// A response has been written as far as it goes: the next request, or the end of the spell.
void Conversation::finish_response() {
    response_.body.clear(); // the file closes as soon as its response is complete
    if (cut_short_) {
        return failed(); // the file was shorter than announced: the client must see the cut
    }
    if (!response_.keep_alive) {
        phase_ = Phase::closing;
        return;
    }
    next_request();
}

} // namespace http
