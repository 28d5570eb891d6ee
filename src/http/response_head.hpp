#pragma once

#include "http/message.hpp"

#include <string>
#include <string_view>

namespace http {

// The status line and header block for `response`, ending in the empty line. Adds Date,
// Content-Length (unless the body is none) and the Connection field the client needs to
// know whether the connection stays open.
void write_response_head(std::string& out, const Response& response, std::string_view date);

} // namespace http
