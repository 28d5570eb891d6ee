#include "http/response_head.hpp"
#include "http/move_short.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace http {

namespace {

// The most digits a number in the head can take.
constexpr std::size_t max_digits = std::numeric_limits<std::uint64_t>::digits10 + 1;

// Adds up the sizes of a head's pieces, each number at its most digits: the room HeadWriter
// needs for the same pieces.
class HeadMeasure {
public:
    template <std::size_t N> HeadMeasure& operator<<(const char (&)[N]) {
        size_ += N - 1;
        return *this;
    }
    HeadMeasure& operator<<(std::string_view text) {
        size_ += text.size();
        return *this;
    }
    HeadMeasure& operator<<(std::uint64_t) {
        size_ += max_digits;
        return *this;
    }
    std::size_t size() const { return size_; }

private:
    std::size_t size_ = 0;
};

// Copies pieces into storage that HeadMeasure sized for them: one allocation check for the
// whole head rather than one per piece.
class HeadWriter {
public:
    explicit HeadWriter(char* at) : at_(at) {}
    // A literal: its length is known here, and so is the copy.
    template <std::size_t N> HeadWriter& operator<<(const char (&text)[N]) {
        std::memcpy(at_, text, N - 1);
        at_ += N - 1;
        return *this;
    }
    HeadWriter& operator<<(std::string_view text) {
        move_short(at_, text.data(), text.size());
        at_ += text.size();
        return *this;
    }
    HeadWriter& operator<<(std::uint64_t number) {
        at_ = std::to_chars(at_, at_ + max_digits, number).ptr;
        return *this;
    }
    char* end() const { return at_; }

private:
    char* at_;
};

// The pieces of the head, in order, through `out`: a HeadMeasure, then a HeadWriter. `length` is
// the body's, found once for both.
template <class Out>
void put_head(Out& out, const Response& response, std::optional<std::uint64_t> length,
              std::string_view date) {
    // A 200, nearly every response, as one literal with the phrase obsolete_reason gives it, as
    // response_head_test checks.
    // Figure: 111 of 4,970 instructions a keep-alive request over the look-up (bench/callgrind.sh).
    if (response.status == 200) {
        out << "HTTP/1.1 200 OK\r\n";
    } else {
        const auto reason = boost::beast::http::obsolete_reason(
            static_cast<boost::beast::http::status>(response.status));
        out << "HTTP/1.1 " << std::uint64_t{response.status} << " "
            << std::string_view(reason.data(), reason.size()) << "\r\n";
    }
    for (const auto& [name, value] : response.fields()) {
        out << name << ": " << std::string_view(value) << "\r\n";
    }
    out << "Date: " << date << "\r\n";
    if (length) {
        out << "Content-Length: " << *length << "\r\n";
    }
    if (!response.keep_alive) {
        out << "Connection: close\r\n";
    } else if (response.request_version < 11) {
        out << "Connection: keep-alive\r\n";
    }
    out << "\r\n";
}

} // namespace

void write_response_head(std::string& out, const Response& response, std::string_view date) {
    std::optional<std::uint64_t> length;
    if (response.body.has_length()) {
        length = response.body.length();
    }
    HeadMeasure measure;
    put_head(measure, response, length, date);
    if (out.size() < measure.size()) {
        out.resize(measure.size());
    }
    HeadWriter writer(out.data());
    put_head(writer, response, length, date);
    out.resize(static_cast<std::size_t>(writer.end() - out.data()));
}

} // namespace http
