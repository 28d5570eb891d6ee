#include "http/router.hpp"
#include "http/syntax.hpp"

namespace http {

Route route_request(const Target& target, bool is_connect, bool is_options) {
    Route route;
    if (target.form == Target::Form::asterisk) {
        route.kind = is_options ? Route::Kind::options_asterisk : Route::Kind::bad_asterisk;
        return route;
    }
    if (is_connect || target.form == Target::Form::authority || is_clean_path(target.path)) {
        return route;
    }
    std::string clean = clean_path(target.path);
    if (clean != target.path) {
        route.kind = Route::Kind::redirect;
        route.location = escape_path(clean);
        if (!target.query.empty()) {
            route.location += '?';
            // The query as the client sent it, its escapes as they were; only a byte outside
            // visible ASCII is encoded.
            append_percent_encoded(route.location, target.query, [](char c) {
                const auto byte = static_cast<unsigned char>(c);
                return byte > 0x20 && byte < 0x7f;
            });
        }
    }
    return route;
}

} // namespace http
