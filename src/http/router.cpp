#include "http/router.hpp"

namespace http {
namespace {

namespace bhttp = boost::beast::http;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

} // namespace

Framing check_framing(const RequestHead& request) {
    const bhttp::fields& head = request.fields;
    const unsigned version = request.version;
    const std::size_t hosts = request.host_count;
    if (hosts > 1 || (hosts == 0 && version >= 11)) {
        return Framing::bad_request;
    }
    auto codings = head.equal_range(bhttp::field::transfer_encoding);
    if (codings.first == codings.second) {
        return Framing::ok;
    }
    if (version < 11 || head.count(bhttp::field::content_length) != 0) {
        return Framing::bad_request;
    }
    std::size_t chunked = 0;
    bool unknown = false;
    for (auto it = codings.first; it != codings.second; ++it) {
        std::string_view list(it->value().data(), it->value().size());
        while (!list.empty()) {
            std::size_t comma = list.find(',');
            std::string_view coding = trim(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            if (coding.empty()) {
                continue;
            }
            if (iequals(coding, "chunked")) {
                ++chunked;
            } else {
                unknown = true;
            }
        }
    }
    if (unknown) {
        return Framing::not_implemented;
    }
    return chunked == 1 ? Framing::ok : Framing::bad_request;
}

Route route_request(const Target& target, bool is_connect, bool is_options) {
    Route route;
    if (target.form == Target::Form::asterisk) {
        route.kind = is_options ? Route::Kind::options_asterisk : Route::Kind::bad_asterisk;
        return route;
    }
    if (is_connect || target.form == Target::Form::authority) {
        return route;
    }
    std::string clean = clean_path(target.path);
    if (clean != target.path) {
        route.kind = Route::Kind::redirect;
        route.location = escape_path(clean);
        if (!target.query.empty()) {
            route.location += '?';
            for (char c : target.query) {
                auto byte = static_cast<unsigned char>(c);
                if (byte > 0x20 && byte < 0x7f && c != '#') {
                    route.location += c;
                } else {
                    route.location += '%';
                    route.location += "0123456789ABCDEF"[byte >> 4];
                    route.location += "0123456789ABCDEF"[byte & 15];
                }
            }
        }
    }
    return route;
}

} // namespace http
