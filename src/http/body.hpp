#pragma once

#include "http/ranges.hpp"
#include "platform/file.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// One run of a body: bytes that the body holds itself, or bytes of its file.
struct BodyPiece {
    enum class Source : std::uint8_t { text, file } source = Source::text;
    std::uint64_t offset = 0; // into the body's text, or into the file
    std::uint64_t length = 0;
};

// A response body: none at all (not even a Content-Length, as for 304), bytes in memory, one
// range of a file, or a multipart/byteranges layout of file ranges (RFC 9110 section 14.6).
// Its pieces are the one description of it: their lengths add up to the Content-Length and
// sending walks the same pieces, so the two cannot disagree. Clearing keeps the storage.
class Body {
public:
    void set_none();
    // `text` followed by `line_end`.
    void set_text(std::string_view text, std::string_view line_end = {});
    // `range` of `file`; an empty range is an empty body.
    void set_file(File file, ByteRange range);
    // Each of `ranges` of `file`, a representation of `size` bytes of `content_type`, as one
    // part, the parts separated by `boundary`.
    void set_multipart(File file, std::span<const ByteRange> ranges, std::uint64_t size,
                       std::string_view content_type, std::string_view boundary);

    // False only for a body that is none: the response then has no Content-Length.
    bool has_length() const { return !none_; }
    std::uint64_t length() const;
    std::span<const BodyPiece> pieces() const { return pieces_; }
    std::string_view text(const BodyPiece& piece) const;
    const File& file() const { return file_; }

    // An empty text body that keeps the storage, so a reused body allocates nothing.
    void clear();
    // Gives back storage that one unusual response made large.
    void shrink();

private:
    void add_text(std::string_view text);

    std::string text_;
    std::vector<BodyPiece> pieces_;
    File file_;
    bool none_ = false;
};

} // namespace http
