#include "http/http_date.hpp"
#include "http/syntax.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

namespace http {
namespace {

namespace chrono = std::chrono;

constexpr std::array<std::string_view, 7> short_day_names{"Sun", "Mon", "Tue", "Wed",
                                                          "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> long_day_names{
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A date and time of day as the text gives them, not yet checked.
struct CivilTime {
    int year = 0;
    unsigned month = 1; // 1..12
    unsigned day = 1;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
};

// The first second of `date`.
constexpr unix_seconds start_of(chrono::year_month_day date) {
    return chrono::sys_seconds(chrono::sys_days(date)).time_since_epoch().count();
}

// The four-digit years, 0000 to 9999.
constexpr unix_seconds earliest_date = start_of(chrono::year(0) / chrono::January / 1);
constexpr unix_seconds latest_date = start_of(chrono::year(10000) / chrono::January / 1) - 1;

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
    civil.year = static_cast<int>(*year);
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
    civil.year = static_cast<int>(*year < 70 ? 2000 + *year : 1900 + *year);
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
    civil.year = static_cast<int>(*year);
    return in.at_end();
}

std::optional<unix_seconds> to_unix_seconds(CivilTime civil) {
    // The proleptic Gregorian calendar: ok() refuses a day past its month's end, 29 February
    // of a common year among them.
    const chrono::year_month_day date(chrono::year(civil.year), chrono::month(civil.month),
                                      chrono::day(civil.day));
    if (!date.ok() || civil.hour > 23 || civil.minute > 59) {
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
    return (chrono::sys_days(date) + chrono::hours(civil.hour) + chrono::minutes(civil.minute) +
            chrono::seconds(civil.second))
        .time_since_epoch()
        .count();
}

} // namespace

void format_http_date(unix_seconds t, char* out) {
    const chrono::sys_seconds time(chrono::seconds(std::clamp(t, earliest_date, latest_date)));
    const auto day = chrono::floor<chrono::days>(time);
    const chrono::year_month_day date(day);
    const chrono::hh_mm_ss time_of_day(time - day);
    const auto year = static_cast<unsigned>(static_cast<int>(date.year()));

    std::memcpy(out, "Sun, 00 Jan 0000 00:00:00 GMT", http_date_length);
    std::memcpy(out, short_day_names[chrono::weekday(day).c_encoding()].data(), 3);
    put_two_digits(out + 5, static_cast<unsigned>(date.day()));
    std::memcpy(out + 8, month_names[static_cast<unsigned>(date.month()) - 1].data(), 3);
    put_two_digits(out + 12, year / 100);
    put_two_digits(out + 14, year % 100);
    put_two_digits(out + 17, static_cast<unsigned>(time_of_day.hours().count()));
    put_two_digits(out + 20, static_cast<unsigned>(time_of_day.minutes().count()));
    put_two_digits(out + 23, static_cast<unsigned>(time_of_day.seconds().count()));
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
