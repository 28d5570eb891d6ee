// Arbitrary command lines, one argument per NUL-separated piece: parsing always ends in one
// of its three answers, and an error names one of the known faults.

#include "options.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "options: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> args;
    while (!text.empty()) {
        const std::size_t nul = text.find('\0');
        args.push_back(text.substr(0, nul));
        text.remove_prefix(nul == std::string_view::npos ? text.size() : nul + 1);
    }

    const ParsedOptions parsed = parse_options(args);
    check(!parsed.valueless_by_exception() && parsed.index() < 3, "no answer");
    if (const auto* error = std::get_if<OptionError>(&parsed)) {
        const std::string_view message = error->message;
        check(message.starts_with("bad flag syntax: ") ||
                  message.starts_with("flag provided but not defined: -") ||
                  message.starts_with("flag needs an argument: -"),
              "an error of an unknown kind");
    }
    return 0;
}
