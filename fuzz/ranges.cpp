// A Range header against a representation of any size: what is chosen must lie inside it,
// and the multipart layout must announce exactly the bytes it is made of.

#include "http/ranges.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "ranges: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Small sizes are where the edges are; the full width reaches the overflow cases.
    const std::uint64_t file_size = input.ConsumeBool()
                                        ? input.ConsumeIntegralInRange<std::uint64_t>(0, 300)
                                        : input.ConsumeIntegral<std::uint64_t>();
    const std::string header = input.ConsumeRemainingBytesAsString();

    const http::RangeSelection selection = http::select_ranges(header, file_size);
    if (selection.outcome != http::RangeOutcome::partial) {
        check(selection.ranges.empty(), "ranges outside a partial outcome");
        return 0;
    }
    check(!selection.ranges.empty(), "partial outcome with no range");
    check(selection.ranges.size() <= http::max_ranges, "more than max_ranges ranges");
    std::uint64_t total = 0;
    for (const http::ByteRange& range : selection.ranges) {
        check(range.length > 0, "empty range");
        check(range.first < file_size && range.length <= file_size - range.first,
              "range outside the representation");
        total += range.length;
        check(total <= file_size, "ranges add up to more than the representation");
    }

    const http::MultipartLayout layout =
        http::layout_multipart(selection.ranges, file_size, "text/html; charset=utf-8",
                               "0123456789abcdef0123456789abcdef");
    check(layout.parts.size() == selection.ranges.size(), "a part per range");
    std::uint64_t produced = layout.tail.size();
    for (std::size_t i = 0; i < layout.parts.size(); ++i) {
        const http::MultipartPart& part = layout.parts[i];
        check(part.range == selection.ranges[i], "parts out of order");
        check(part.head.find("Content-Range: " + http::content_range(part.range, file_size) +
                             "\r\n") != std::string::npos,
              "part without its Content-Range");
        produced += part.head.size() + part.range.length;
    }
    check(layout.content_length == produced, "multipart Content-Length differs from the body");
    return 0;
}
