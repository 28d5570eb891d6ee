#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// Whole seconds since 1970-01-01T00:00:00Z.
using unix_seconds = std::int64_t;

// Length of an IMF-fixdate such as "Sun, 06 Nov 1994 08:49:37 GMT".
inline constexpr std::size_t http_date_length = 29;

// Writes `t` as an IMF-fixdate (RFC 9110 section 5.6.7) into `out`, which holds
// http_date_length bytes; years outside 0..9999 are clamped to that range.
void format_http_date(unix_seconds t, char* out);

// The IMF-fixdate of the time last asked for, formatted again only when the time changes: a
// response's Date once a second, its Last-Modified once for each time a connection announces.
class HttpDateText {
public:
    // The text of `t`, which text() then returns.
    std::string_view format(unix_seconds t) {
        if (!formatted_ || t != time_) {
            format_http_date(t, text_);
            time_ = t;
            formatted_ = true;
        }
        return text();
    }
    // The text of the time format() was last given.
    std::string_view text() const { return {text_, sizeof text_}; }

private:
    unix_seconds time_ = 0;
    bool formatted_ = false;
    char text_[http_date_length] = {};
};

// Returns `t` as an IMF-fixdate.
std::string format_http_date(unix_seconds t);

// Parses the three forms a recipient must accept (RFC 9110 section 5.6.7): IMF-fixdate,
// RFC 850 and asctime; returns nothing for anything else, including impossible dates.
std::optional<unix_seconds> parse_http_date(std::string_view text);

} // namespace http
