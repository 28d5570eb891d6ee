#include "http/http_date.hpp"
#include "http/syntax.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace http {
namespace {

constexpr std::int64_t seconds_per_day = 86400;

constexpr std::array<std::string_view, 7> short_day_names{"Sun", "Mon", "Tue", "Wed",
                                                          "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> long_day_names{
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct CivilTime {
    std::int64_t year = 0;
    unsigned month = 1; // 1..12
    unsigned day = 1;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
};

constexpr bool is_leap_year(std::int64_t y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
    constexpr std::array<unsigned, 12> lengths{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : lengths[m - 1];
}

// Days since 1970-01-01 in the proleptic Gregorian calendar; counting in 400-year eras
// starting on 1 March keeps the leap day at the end of a year, so no tables are needed.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(y - era * 400);
    const unsigned day_of_year = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// The inverse of days_from_civil.
constexpr CivilTime civil_from_days(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153; // 0 is March
    CivilTime civil;
    civil.day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    civil.month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    civil.year = static_cast<std::int64_t>(year_of_era) + era * 400 + (civil.month <= 2 ? 1 : 0);
    return civil;
}

constexpr unix_seconds earliest_date = days_from_civil(0, 1, 1) * seconds_per_day;
constexpr unix_seconds latest_date = days_from_civil(9999, 12, 31) * seconds_per_day + 86399;

// Writes `value`, below 100, as two digits.
void put_two_digits(char* out, unsigned value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// A forward-only view of the text being parsed; every read is bounds-checked.
class Reader {
public:
    explicit Reader(std::string_view text) : rest_(text) {}

    bool at_end() const { return rest_.empty(); }

    bool literal(std::string_view expected) {
        if (!rest_.starts_with(expected)) {
            return false;
        }
        rest_.remove_prefix(expected.size());
        return true;
    }

    // Exactly `count` ASCII digits; std::isdigit would depend on the locale.
    std::optional<unsigned> digits(std::size_t count) {
        if (rest_.size() < count) {
            return std::nullopt;
        }
        const auto value = parse_decimal<unsigned>(rest_.substr(0, count));
        if (value) {
            rest_.remove_prefix(count);
        }
        return value;
    }

    // The index of the name that the text starts with; names are matched case-sensitively
    // because RFC 9110 section 5.6.7 defines them with %s strings.
    template <std::size_t N>
    std::optional<unsigned> name(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                return static_cast<unsigned>(i);
            }
        }
        return std::nullopt;
    }

private:
    std::string_view rest_;
};

bool read_time_of_day(Reader& in, CivilTime& civil) {
    const auto hour = in.digits(2);
    if (!hour || !in.literal(":")) {
        return false;
    }
    const auto minute = in.digits(2);
    if (!minute || !in.literal(":")) {
        return false;
    }
    const auto second = in.digits(2);
    if (!second) {
        return false;
    }
    civil.hour = *hour;
    civil.minute = *minute;
    civil.second = *second;
    return true;
}

bool read_month(Reader& in, CivilTime& civil) {
    const auto month = in.name(month_names);
    if (!month) {
        return false;
    }
    civil.month = *month + 1;
    return true;
}

// "06 Nov 1994 08:49:37 GMT", after "Sun, ".
bool read_imf_fixdate(Reader& in, CivilTime& civil) {
    const auto day = in.digits(2);
    if (!day || !in.literal(" ") || !read_month(in, civil) || !in.literal(" ")) {
        return false;
    }
    const auto year = in.digits(4);
    if (!year || !in.literal(" ") || !read_time_of_day(in, civil)) {
        return false;
    }
    civil.day = *day;
    civil.year = *year;
    return in.literal(" GMT") && in.at_end();
}

// "06-Nov-94 08:49:37 GMT", after "Sunday, ".
bool read_rfc850_date(Reader& in, CivilTime& civil) {
    const auto day = in.digits(2);
    if (!day || !in.literal("-") || !read_month(in, civil) || !in.literal("-")) {
        return false;
    }
    const auto year = in.digits(2);
    if (!year || !in.literal(" ") || !read_time_of_day(in, civil)) {
        return false;
    }
    civil.day = *day;
    // RFC 9110 section 5.6.7 reads a year more than 50 years ahead as the previous century,
    // which depends on the clock; a fixed pivot keeps parsing pure: 00-69 is 20xx, 70-99 is 19xx.
    civil.year = *year < 70 ? 2000 + *year : 1900 + *year;
    return in.literal(" GMT") && in.at_end();
}

// "Nov  6 08:49:37 1994", after "Sun ".
bool read_asctime_date(Reader& in, CivilTime& civil) {
    if (!read_month(in, civil) || !in.literal(" ")) {
        return false;
    }
    const auto day = in.literal(" ") ? in.digits(1) : in.digits(2);
    if (!day || !in.literal(" ") || !read_time_of_day(in, civil) || !in.literal(" ")) {
        return false;
    }
    const auto year = in.digits(4);
    if (!year) {
        return false;
    }
    civil.day = *day;
    civil.year = *year;
    return in.at_end();
}

std::optional<unix_seconds> to_unix_seconds(CivilTime civil) {
    if (civil.day < 1 || civil.day > days_in_month(civil.year, civil.month) || civil.hour > 23 ||
        civil.minute > 59) {
        return std::nullopt;
    }
    // RFC 9110 section 5.6.7 allows a leap second; it can only end a UTC day, and Unix time
    // has no slot for it, so 23:59:60 reads as 23:59:59 and keeps dates ordered.
    if (civil.second == 60 && civil.hour == 23 && civil.minute == 59) {
        civil.second = 59;
    }
    if (civil.second > 59) {
        return std::nullopt;
    }
    return days_from_civil(civil.year, civil.month, civil.day) * seconds_per_day +
           civil.hour * 3600 + civil.minute * 60 + civil.second;
}

} // namespace

void format_http_date(unix_seconds t, char* out) {
    t = std::clamp(t, earliest_date, latest_date);
    const std::int64_t days = (t >= 0 ? t : t - (seconds_per_day - 1)) / seconds_per_day;
    const auto second_of_day = static_cast<unsigned>(t - days * seconds_per_day);
    const CivilTime civil = civil_from_days(days);
    // 1970-01-01 was a Thursday; days % 7 is negative before it.
    const auto weekday = static_cast<std::size_t>((days % 7 + 11) % 7);

    std::memcpy(out, "Sun, 00 Jan 0000 00:00:00 GMT", http_date_length);
    std::memcpy(out, short_day_names[weekday].data(), 3);
    put_two_digits(out + 5, civil.day);
    std::memcpy(out + 8, month_names[civil.month - 1].data(), 3);
    put_two_digits(out + 12, static_cast<unsigned>(civil.year) / 100);
    put_two_digits(out + 14, static_cast<unsigned>(civil.year) % 100);
    put_two_digits(out + 17, second_of_day / 3600);
    put_two_digits(out + 20, second_of_day / 60 % 60);
    put_two_digits(out + 23, second_of_day % 60);
}

std::string format_http_date(unix_seconds t) {
    std::string text(http_date_length, '\0');
    format_http_date(t, text.data());
    return text;
}

std::optional<unix_seconds> parse_http_date(std::string_view text) {
    // The day name only tells the forms apart: a wrong weekday for the date is accepted,
    // since recipients only need the instant and senders occasionally get it wrong.
    Reader in(text);
    CivilTime civil;
    bool parsed = false;
    if (in.name(long_day_names)) {
        parsed = in.literal(", ") && read_rfc850_date(in, civil);
    } else if (in.name(short_day_names)) {
        if (in.literal(", ")) {
            parsed = read_imf_fixdate(in, civil);
        } else if (in.literal(" ")) {
            parsed = read_asctime_date(in, civil);
        }
    }
    if (!parsed) {
        return std::nullopt;
    }
    return to_unix_seconds(civil);
}

} // namespace http
