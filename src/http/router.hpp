#pragma once

#include "http/request_parser.hpp"
#include "http/target.hpp"

#include <boost/beast/http/fields.hpp>

#include <string>

namespace http {

enum class Framing {
    ok,
    bad_request,     // 400, and the connection cannot be trusted any further
    not_implemented, // 501: a transfer coding this server does not know
};

// The RFC 9112 section 6 checks on a request head that the parser leaves to its user:
// one Host in HTTP/1.1 (section 3.2), and a Transfer-Encoding that is only "chunked",
// never next to Content-Length, and never in HTTP/1.0 (section 6.1).
Framing check_framing(const RequestHead& head);

struct Route {
    enum class Kind {
        handler,          // pass the request on
        options_asterisk, // OPTIONS *: 200 with an empty body
        bad_asterisk,     // any other method with *: 400
        redirect,         // 301 to `location`
    } kind = Kind::handler;
    std::string location;
};

// What the server answers itself before a request reaches the handler: the asterisk forms,
// and a 301 to the clean form of a path with dot segments or repeated slashes (not for
// CONNECT), keeping the query.
Route route_request(const Target& target, bool is_connect, bool is_options);

} // namespace http
