#include "http/response_head.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>
#include <ctime>

namespace http {

void write_response_head(std::string& out, const Response& response, std::string_view date) {
    char number[24];
    out.clear();
    out += "HTTP/1.1 ";
    out.append(number, std::to_chars(number, number + sizeof number, response.status).ptr);
    out += ' ';
    auto reason = boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(response.status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& [name, value] : response.fields()) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "Date: ";
    out += date;
    out += "\r\n";
    if (response.body.has_length()) {
        out += "Content-Length: ";
        out.append(number,
                   std::to_chars(number, number + sizeof number, response.body.length()).ptr);
        out += "\r\n";
    }
    if (!response.keep_alive) {
        out += "Connection: close\r\n";
    } else if (response.request_version < 11) {
        out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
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
