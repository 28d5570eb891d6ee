#include "http/response_head.hpp"
#include "http/move_short.hpp"

#include <boost/beast/http/status.hpp>

#include <array>
#include <cstdint>
#include <cstring>

namespace http {

namespace {

// Copies pieces into storage sized beforehand: one allocation check for the whole head rather
// than one per piece. The pieces are short, names and values of a few dozen bytes, so they are
// copied in place in at most two overlapping moves rather than by a call each.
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
        char digits[max_digits];
        char* first = digits + max_digits;
        // Two digits a division, from the end.
        while (number >= 100) {
            first -= 2;
            std::memcpy(first, digit_pairs.data() + number % 100 * 2, 2);
            number /= 100;
        }
        if (number >= 10) {
            first -= 2;
            std::memcpy(first, digit_pairs.data() + number * 2, 2);
        } else {
            *--first = static_cast<char>('0' + number);
        }
        move_short(at_, first, static_cast<std::size_t>(digits + max_digits - first));
        at_ += digits + max_digits - first;
        return *this;
    }
    char* end() const { return at_; }

    static constexpr std::size_t max_digits = 20;

private:
    // "00", "01", ... "99", one after another.
    static constexpr std::array<char, 200> digit_pairs = [] {
        std::array<char, 200> pairs{};
        for (std::size_t i = 0; i < 100; ++i) {
            pairs[2 * i] = static_cast<char>('0' + i / 10);
            pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
        return pairs;
    }();

    char* at_;
};

} // namespace

void write_response_head(std::string& out, const Response& response, std::string_view date) {
    // The reason phrase of a 200 is known without a look-up, as obsolete_reason has it.
    const bool ok = response.status == 200;
    std::string_view reason = "OK";
    if (!ok) {
        const auto found = boost::beast::http::obsolete_reason(
            static_cast<boost::beast::http::status>(response.status));
        reason = std::string_view(found.data(), found.size());
    }
    // The fixed parts below come to less than 128 bytes, numbers included.
    std::size_t room = 128 + reason.size() + date.size();
    for (const auto& [name, value] : response.fields()) {
        room += name.size() + value.size() + 4;
    }
    if (out.size() < room) {
        out.resize(room);
    }
    HeadWriter w(out.data());
    if (ok) {
        w << "HTTP/1.1 200 OK\r\n";
    } else {
        w << "HTTP/1.1 " << std::uint64_t{response.status} << " " << reason << "\r\n";
    }
    for (const auto& [name, value] : response.fields()) {
        w << name << ": " << std::string_view(value) << "\r\n";
    }
    w << "Date: " << date << "\r\n";
    if (response.body.has_length()) {
        w << "Content-Length: " << response.body.length() << "\r\n";
    }
    if (!response.keep_alive) {
        w << "Connection: close\r\n";
    } else if (response.request_version < 11) {
        w << "Connection: keep-alive\r\n";
    }
    w << "\r\n";
    out.resize(static_cast<std::size_t>(w.end() - out.data()));
}

} // namespace http
