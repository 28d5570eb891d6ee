// Request targets and paths as a client may write them: splitting never fails badly, and a
// cleaned path is canonical, so the redirect it leads to cannot loop.

#include "http/router.hpp"
#include "http/target.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "path: %s\n", what);
        std::abort();
    }
}

// Takes any bytes, including an empty path or one with no leading slash. A trailing slash in the
// cleaned path is accepted.
void check_clean(std::string_view path) {
    const std::string clean = http::clean_path(path);
    check(clean.starts_with('/'), "clean path does not start with /");
    check(http::clean_path(clean) == clean, "cleaning twice changes the path");
    check(clean.find("//") == std::string::npos, "clean path holds //");
    std::string_view rest(clean);
    while (!rest.empty()) {
        // What is left starts with a slash on every pass: the first check above proved it for the
        // whole path, and each segment stops just before the next slash. "/a/b/" yields "a", "b"
        // and then an empty segment, which passes.
        rest.remove_prefix(1); // the slash
        const std::string_view segment = rest.substr(0, rest.find('/'));
        check(segment != "." && segment != "..", "clean path holds a dot segment");
        rest.remove_prefix(segment.size());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_clean(text);

    const std::string escaped = http::escape_path(text);
    // A percent sign in the input has to be escaped too: if "%41" were left as it is, it would
    // decode to "A" and fail the comparison.
    const auto unescaped = http::percent_decode(escaped);
    check(unescaped && *unescaped == text, "escaping does not decode back");

    // The same bytes are tried both as a CONNECT target and as any other; a target that does not
    // parse is an accepted result.
    for (const bool is_connect : {false, true}) {
        const auto target = http::parse_target(text, is_connect);
        if (!target) {
            continue;
        }
        const bool has_path = target->form == http::Target::Form::origin ||
                              target->form == http::Target::Form::absolute;
        check(has_path || target->path.empty(), "a path for authority or asterisk form");
        if (!has_path) {
            continue;
        }
        check_clean(target->path);
        const http::Route route = http::route_request(*target, is_connect, false);
        if (route.kind == http::Route::Kind::redirect) {
            // The client follows the redirect to a path that must not redirect again.
            const auto next = http::parse_target(route.location, false);
            check(next.has_value(), "redirect location is not a valid target");
            // Any kind but handler fails here, not just a second redirect.
            check(http::route_request(*next, false, false).kind == http::Route::Kind::handler,
                  "redirect leads to another redirect");
        }
    }
    return 0;
}
