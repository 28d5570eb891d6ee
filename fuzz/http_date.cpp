// Any date that parses must come back from the formatter as an IMF-fixdate of the same
// instant, and any instant the formatter does not clamp must survive the round trip. Parser and
// formatter share the calendar of <chrono>, so the text is also checked against the C
// library's, made apart from it.

#include "http/http_date.hpp"
#include "support/libc_date.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "http_date: %s\n", what);
        std::abort();
    }
}

// Years 0000 to 9999, the range the four-digit year of an IMF-fixdate can hold.
constexpr http::unix_seconds earliest = -62167219200;
constexpr http::unix_seconds latest = 253402300799;

// The formatted text must parse back to `t` and be an IMF-fixdate, the only form sent.
void check_round_trip(http::unix_seconds t) {
    const std::string text = http::format_http_date(t);
    check(text.size() == http::http_date_length, "formatted date of the wrong length");
    check(text[3] == ',' && text.ends_with(" GMT"), "formatted date is not an IMF-fixdate");
    check(text == support::libc_http_date(t), "formatted date is not the C library's");
    const auto back = http::parse_http_date(text);
    check(back.has_value(), "formatted date does not parse");
    check(*back == t, "formatted date parses to another instant");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto parsed = http::parse_http_date(text)) {
        check(*parsed >= earliest && *parsed <= latest, "parsed date outside years 0-9999");
        check_round_trip(*parsed);
    }

    FuzzedDataProvider input(data, size);
    const auto t = input.ConsumeIntegral<http::unix_seconds>();
    if (t >= earliest && t <= latest) {
        check_round_trip(t);
    } else {
        check(http::format_http_date(t) == http::format_http_date(t < earliest ? earliest : latest),
              "a date outside years 0-9999 is not clamped");
    }
    return 0;
}
