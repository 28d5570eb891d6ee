#include "http/response_head.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>

namespace http {

void write_response_head(std::string& out, const Response& response, std::string_view date,
                         bool keep_alive, unsigned request_version) {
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
    if (response.has_content_length()) {
        out += "Content-Length: ";
        out.append(number,
                   std::to_chars(number, number + sizeof number, response.content_length()).ptr);
        out += "\r\n";
    }
    if (!keep_alive) {
        out += "Connection: close\r\n";
    } else if (request_version < 11) {
        out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
}

std::string_view DateClock::now() {
    std::time_t t = std::time(nullptr);
    if (t != formatted_at_) {
        format_http_date(static_cast<unix_seconds>(t), text_);
        formatted_at_ = t;
    }
    return {text_, sizeof text_};
}

} // namespace http
