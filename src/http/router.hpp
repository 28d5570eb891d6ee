#pragma once

#include "http/target.hpp"

#include <string>

namespace http {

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
