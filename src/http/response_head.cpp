#include "http/response_head.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace http {

namespace {

// Copies pieces into storage sized beforehand: one allocation check for the whole head rather
// than one per piece.
class HeadWriter {
public:
    explicit HeadWriter(char* at) : at_(at) {}
    HeadWriter& operator<<(std::string_view text) {
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
        return *this;
    }
    HeadWriter& operator<<(std::uint64_t number) {
        at_ = std::to_chars(at_, at_ + max_digits, number).ptr;
        return *this;
    }
    char* end() const { return at_; }

    static constexpr std::size_t max_digits = 20;

private:
    char* at_;
};

} // namespace

void write_response_head(std::string& out, const Response& response, std::string_view date) {
    const auto reason = boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(response.status));
    const std::string_view reason_text(reason.data(), reason.size());
    // The fixed parts below come to less than 128 bytes, numbers included.
    std::size_t room = 128 + reason_text.size() + date.size();
    for (const auto& [name, value] : response.fields()) {
        room += name.size() + value.size() + 4;
    }
    out.resize(room);
    HeadWriter w(out.data());
    w << "HTTP/1.1 " << std::uint64_t{response.status} << " " << reason_text << "\r\n";
    for (const auto& [name, value] : response.fields()) {
        w << name << ": " << value << "\r\n";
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

unix_seconds DateClock::now() {
    const auto t = static_cast<unix_seconds>(std::time(nullptr));
    if (t != formatted_at_) {
        format_http_date(t, text_);
        formatted_at_ = t;
    }
    return t;
}

} // namespace http
