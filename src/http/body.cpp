/*
 * Describes a response body as a list of pieces, each an offset and length into text_ or the file.
 * Every setter clears first, so nothing of the previous body is left in the new one. Offsets
 * rather than views keep earlier pieces valid when text_ reallocates as it grows.
 */
#include "http/body.hpp"
#include "http/kept_storage.hpp"

#include <utility>

namespace http {

void Body::clear() {
    text_.clear();
    pieces_.clear();
    file_.close();
    none_ = false;
}

void Body::shrink() {
    clear();
    if (text_.capacity() > kept_storage_limit) {
        text_ = {};
    }
    if (pieces_.capacity() > 64) {
        pieces_ = {};
    }
}

void Body::set_none() {
    clear();
    none_ = true;
}

void Body::add_text(std::string_view text) {
    if (!text.empty()) {
        // Recorded before the append, while the size of text_ is still the offset at which the new
        // bytes will start.
        pieces_.push_back({BodyPiece::Source::text, text_.size(), text.size()});
        text_.append(text);
    }
}

// Neither view may point into this body's own text, which is cleared before they are copied.
void Body::set_text(std::string_view text, std::string_view line_end) {
    clear();
    text_.reserve(text.size() + line_end.size());
    text_.append(text);
    text_.append(line_end);
    if (!text_.empty()) {
        pieces_.push_back({BodyPiece::Source::text, 0, text_.size()});
    }
}

void Body::set_file(File file, ByteRange range) {
    clear();
    file_ = std::move(file);
    if (range.length > 0) {
        pieces_.push_back({BodyPiece::Source::file, range.first, range.length});
    }
}

// Two ranges make five pieces: head, file range, head, file range, closing delimiter. pieces_ is
// empty only at the first part, whose delimiter therefore has no CRLF before it.
void Body::set_multipart(File file, std::span<const ByteRange> ranges, std::uint64_t size,
                         std::string_view content_type, std::string_view boundary) {
    clear();
    file_ = std::move(file);
    std::string head;
    for (const ByteRange& range : ranges) {
        head.clear();
        // The CRLF before a delimiter belongs to the delimiter (RFC 2046 section 5.1.1).
        if (!pieces_.empty()) {
            head += "\r\n";
        }
        head += "--";
        head += boundary;
        head += "\r\n";
        // RFC 9110 section 14.6: a part carries Content-Type only if the whole would.
        if (!content_type.empty()) {
            head += "Content-Type: ";
            head += content_type;
            head += "\r\n";
        }
        head += "Content-Range: ";
        head += content_range(range, size);
        head += "\r\n\r\n";
        add_text(head);
        pieces_.push_back({BodyPiece::Source::file, range.first, range.length});
    }
    head = "\r\n--";
    head += boundary;
    head += "--\r\n";
    add_text(head);
}

std::uint64_t Body::length() const {
    std::uint64_t total = 0;
    for (const BodyPiece& piece : pieces_) {
        total += piece.length;
    }
    return total;
}

// Only for text pieces of this body: a file piece's offset counts into the file, so substr would
// throw std::out_of_range or return unrelated bytes.
std::string_view Body::text(const BodyPiece& piece) const {
    return std::string_view(text_).substr(static_cast<std::size_t>(piece.offset),
                                          static_cast<std::size_t>(piece.length));
}

} // namespace http
