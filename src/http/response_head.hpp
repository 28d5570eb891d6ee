#pragma once

#include "http/http_date.hpp"
#include "http/message.hpp"

#include <ctime>
#include <string>
#include <string_view>

namespace http {

// The status line and header block for `response`, ending in the empty line. Adds Date,
// Content-Length (unless the status has none) and the Connection field the client needs to
// know whether the connection stays open.
void write_response_head(std::string& out, const Response& response, std::string_view date,
                         bool keep_alive, unsigned request_version);

// The current Date value, formatted at most once per second per connection.
class DateClock {
public:
    std::string_view now();

private:
    std::time_t formatted_at_ = -1;
    char text_[http_date_length] = {};
};

} // namespace http
