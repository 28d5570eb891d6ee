// A Range header against a representation of any size: what is chosen must lie inside it,
// and the multipart body must frame exactly the ranges chosen.

#include "http/ranges.hpp"
#include "http/body.hpp"
#include "platform/file.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

    // The multipart body lays the ranges out as parts, each after its own delimiter and
    // fields, and closes with the final delimiter; its pieces are also what is sent.
    constexpr std::string_view boundary = "0123456789abcdef0123456789abcdef";
    const std::string delimiter = "--" + std::string(boundary);
    http::Body body;
    body.set_multipart(File(), selection.ranges, file_size, "text/html; charset=utf-8", boundary);
    const auto pieces = body.pieces();
    check(pieces.size() == 2 * selection.ranges.size() + 1, "a head and a file piece per range");
    for (std::size_t i = 0; i < selection.ranges.size(); ++i) {
        const http::BodyPiece& head = pieces[2 * i];
        const http::BodyPiece& data = pieces[2 * i + 1];
        check(head.source == http::BodyPiece::Source::text &&
                  data.source == http::BodyPiece::Source::file,
              "part pieces out of order");
        check(data.offset == selection.ranges[i].first && data.length == selection.ranges[i].length,
              "part differs from its range");
        const std::string_view text = body.text(head);
        check(text.size() == head.length, "part head of the wrong length");
        check(text.starts_with((i > 0 ? "\r\n" : "") + delimiter + "\r\n"),
              "part without its delimiter");
        check(text.ends_with("\r\nContent-Range: " +
                             http::content_range(selection.ranges[i], file_size) + "\r\n\r\n"),
              "part without its Content-Range");
    }
    check(pieces.back().source == http::BodyPiece::Source::text &&
              body.text(pieces.back()) == "\r\n" + delimiter + "--\r\n",
          "multipart body without its closing delimiter");
    return 0;
}
