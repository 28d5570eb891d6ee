/*
 * Checks that the length a body announces equals the number of bytes its pieces yield, for text,
 * file ranges, an empty file and a multipart layout. Each test writes a temporary file, gives the
 * body an open File on it, and joins the pieces into one string to compare. The multipart test
 * then parses that string back into parts. A Body is set several times over, so every call must
 * replace whatever the one before it left.
 */
#include "http/body.hpp"
#include "support/http_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using http::Body;
using http::BodyPiece;
using http::ByteRange;

// A file holding `content`, removed with the object.
class TempFile {
public:
    // The process id keeps test processes running side by side apart. Within one process the path
    // is the same for every object, so only one may be alive at a time.
    explicit TempFile(std::string_view content)
        : path_(std::filesystem::temp_directory_path() /
                ("body-test-" + std::to_string(::getpid()))) {
        // The unnamed stream is destroyed at the end of this statement, which flushes the content
        // before open() can read it.
        std::ofstream(path_, std::ios::binary).write(content.data(), content.size());
    }
    ~TempFile() { std::filesystem::remove(path_); }
    File open() const {
        FileError error = FileError::none;
        File file = File::open(path_, error);
        EXPECT_EQ(error, FileError::none);
        return file;
    }

private:
    std::filesystem::path path_;
};

// The bytes a body sends, by walking its pieces as the connection does.
std::string walk(const Body& body) {
    std::string out;
    for (const BodyPiece& piece : body.pieces()) {
        if (piece.source == BodyPiece::Source::text) {
            out += body.text(piece);
            continue;
        }
        std::string bytes(piece.length, '\0');
        EXPECT_EQ(body.file().read_at(bytes.data(), bytes.size(), piece.offset),
                  static_cast<std::int64_t>(bytes.size()));
        out += bytes;
    }
    return out;
}

TEST(Body, LengthIsWhatTheWalkSends) {
    const TempFile file("0123456789");
    Body body;
    body.set_text("404 page not found", "\n");
    EXPECT_EQ(walk(body), "404 page not found\n");
    EXPECT_EQ(body.length(), 19u);

    // The range is an offset and a length, not a first and last byte: {2, 3} covers bytes 2 to 4,
    // "234".
    body.set_file(file.open(), {2, 3});
    EXPECT_EQ(walk(body), "234");
    EXPECT_EQ(body.length(), 3u);

    body.set_file(file.open(), {0, 0}); // an empty file
    EXPECT_TRUE(body.has_length());
    EXPECT_EQ(body.length(), 0u);
    EXPECT_TRUE(body.pieces().empty());

    body.set_none();
    EXPECT_FALSE(body.has_length());
    body.clear();
    EXPECT_TRUE(body.has_length());
    EXPECT_EQ(body.length(), 0u);
}

TEST(Body, LaysOutAMultipartBodyThatParsesBack) {
    std::string content;
    for (int i = 0; i < 100; ++i) {
        content += static_cast<char>('a' + i % 26);
    }
    const TempFile file(content);
    // The ranges are out of file order, and the parts must keep the order given here. Letters
    // repeat every 26 bytes, so offset 90 starts at 'm' (90 - 78 = 12) and offset 40 is 'o' (40 -
    // 26 = 14).
    const std::vector<ByteRange> ranges = {{90, 10}, {0, 10}, {40, 1}};
    const std::string boundary = "3d6b6a416f9b5";

    for (const std::string content_type : {"text/html; charset=utf-8", ""}) {
        Body body;
        body.set_text("left over from an earlier response");
        body.set_multipart(file.open(), ranges, content.size(), content_type, boundary);
        const std::string sent = walk(body);
        EXPECT_EQ(body.length(), sent.size());

        std::string why;
        const auto read = support::read_multipart(sent, boundary, &why);
        ASSERT_TRUE(read) << why;
        const std::vector<support::Part>& parsed = *read;
        ASSERT_EQ(parsed.size(), 3u);
        const std::string_view expected_ranges[] = {"bytes 90-99/100", "bytes 0-9/100",
                                                    "bytes 40-40/100"};
        const std::string_view expected_bodies[] = {"mnopqrstuv", "abcdefghij", "o"};
        for (std::size_t i = 0; i < parsed.size(); ++i) {
            EXPECT_EQ(parsed[i].content_type, content_type);
            EXPECT_EQ(parsed[i].content_range, expected_ranges[i]);
            EXPECT_EQ(parsed[i].body, expected_bodies[i]);
        }
    }
}

} // namespace
