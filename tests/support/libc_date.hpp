#pragma once

// The IMF-fixdate of an instant as the C library's calendar reads it: a reference made without
// <chrono>, which the server's dates are built on, for the unit tests and the fuzz targets.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

namespace support {

// `t` seconds after 1970 as gmtime_r reads them, in the form "Sun, 06 Nov 1994 08:49:37 GMT";
// nothing when gmtime_r cannot read them.
inline std::optional<std::string> libc_http_date(std::int64_t t) {
    static constexpr const char* day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto time = static_cast<std::time_t>(t);
    std::tm fields{};
    if (gmtime_r(&time, &fields) == nullptr) {
        return std::nullopt;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  day_names[fields.tm_wday], fields.tm_mday, month_names[fields.tm_mon],
                  fields.tm_year + 1900, fields.tm_hour, fields.tm_min, fields.tm_sec);
    return std::string(text);
}

} // namespace support
