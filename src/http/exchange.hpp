#pragma once

#include "http/message.hpp"
#include "http/request_parser.hpp"

#include <string_view>

namespace http {

// Decides the whole answer to one request head, without any I/O: the server's own answers
// (framing errors, a bad target, the asterisk forms, clean-path redirects) or the handler's,
// whether the body is sent (not for HEAD), whether the connection stays open and what becomes
// of the request body. `now` is the time the response's Date will carry.
void exchange(const RequestHead& head, const Handler& handler, unix_seconds now, Response& out);

// Turns `out` into the server's plain-text refusal, after which the connection closes without
// reading further. An answer to HEAD stays without a body.
void refuse(Response& out, unsigned status, std::string_view text);

} // namespace http
