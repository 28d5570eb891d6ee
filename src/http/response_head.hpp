#pragma once

#include "http/http_date.hpp"
#include "http/message.hpp"

#include <string>
#include <string_view>

namespace http {

// The status line and header block for `response`, ending in the empty line. Adds Date,
// Content-Length (unless the body is none) and the Connection field the client needs to
// know whether the connection stays open.
void write_response_head(std::string& out, const Response& response, std::string_view date);

// The current time in whole seconds, and its Date value formatted at most once a second.
class DateClock {
public:
    unix_seconds now();
    // The Date value for the time now() last returned.
    std::string_view text() const { return {text_, sizeof text_}; }

private:
    unix_seconds formatted_at_ = -1;
    char text_[http_date_length] = {};
};

} // namespace http
