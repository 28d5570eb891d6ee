/*
 * Checks how a content type is chosen from a file name's extension. A fixed list of names pins the
 * rules, then the plain search in reference_media_type is compared with http::media_type_for over
 * a large generated set of names, so that the two cannot differ unnoticed on any of them. A last
 * test covers names made of wide characters. The reference table and the name generator hold
 * separate copies of the extension list, which have to be kept in step for a new extension to be
 * covered.
 */
#include "http/media_type.hpp"

#include "http/syntax.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(MediaType, ChosenByTheLastExtension) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"index.html", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {"INDEX.HTML", "text/html; charset=utf-8"},
        {"a.tar.json", "application/json"},
        {"picture.png", "image/png"},
        {"README", "application/octet-stream"},
        {"dir.html/file", "application/octet-stream"},
        {"archive.html.zip", "application/octet-stream"},
        {"a.JS", "text/javascript; charset=utf-8"},
        {"photo.JpEg", "image/jpeg"},
        {"a.xjpeg", "application/octet-stream"},
        {"a.ht/m", "application/octet-stream"},
        {"a\\.html", "text/html; charset=utf-8"},
        {"dir.html\\file", "application/octet-stream"},
        {".", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) {
        EXPECT_EQ(http::media_type_for(name), type) << name;
    }
}

// The table searched for the extension from the last dot, unless a separator comes after it.
std::string_view reference_media_type(std::string_view file_name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> table{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".avif", "image/avif"},
        {".ico", "image/x-icon"},
        {".pdf", "application/pdf"},
        {".wasm", "application/wasm"},
    }};
    // dot is one past the character under test, so the scan can stop at 0 without an unsigned
    // index going below zero. For "a.js" it goes from 4 to 2, since file_name[1] is the dot; for
    // "dir.html/file" it stops at 9, just after the slash.
    std::size_t dot = file_name.size();
    while (dot > 0 && file_name[dot - 1] != '.' && file_name[dot - 1] != '/' &&
           file_name[dot - 1] != '\\') {
        --dot;
    }
    // The test for 0 comes first because dot - 1 would wrap around there. Stopping at a separator
    // means the last part of the path has no dot.
    if (dot == 0 || file_name[dot - 1] != '.') {
        return "application/octet-stream";
    }
    // The leading dot stays in ext because the table's keys have one. A name of "." gives a lone
    // dot, which matches no row.
    const std::string_view ext = file_name.substr(dot - 1);
    for (const auto& [known, type] : table) {
        if (http::iequals(known, ext)) {
            return type;
        }
    }
    return "application/octet-stream";
}

TEST(MediaType, AgreesWithTheTableSearch) {
    // Every known extension in both cases, before and after other names and separators.
    std::vector<std::string> names;
    for (std::string_view ext :
         {".html", ".htm", ".css", ".js", ".mjs", ".json", ".txt", ".xml", ".svg", ".png", ".jpg",
          ".jpeg", ".gif", ".webp", ".avif", ".ico", ".pdf", ".wasm"}) {
        std::string upper(ext);
        for (char& c : upper) {
            // Lower and upper case letters are 32 apart in ASCII. The range check leaves the
            // leading dot as it is.
            c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
        }
        for (const std::string& e : {std::string(ext), upper}) {
            for (std::string_view before : {"", "a", "a.b", "dir/", "dir\\", "x/y.z"}) {
                for (std::string_view after : {"", "x", "/", "\\", ".", "/f"}) {
                    names.push_back(std::string(before) + e + std::string(after));
                }
            }
            // Near misses of the extension. Without its last letter ".html" becomes ".htm", itself
            // a known one, while ".css" becomes ".cs", which is not.
            names.push_back(e.substr(0, e.size() - 1));
            names.push_back("a" + e.substr(1));
            names.push_back(std::string(e).insert(1, "x"));
            // The NUL is given by count and character, because a literal "\0" would be taken as an
            // empty string and nothing would be inserted.
            names.push_back(std::string(e).insert(2, std::string(1, '\0')));
            names.push_back(std::string(e).insert(2, "\xc3\xa9"));
        }
    }
    // And every name of up to five characters from an alphabet that spells some.
    std::vector<std::string> short_names{""};
    // start and end bound the names of length n. Each round extends all of them by each of the
    // seven characters, and the new names form the next block, which gives 1 + 7 + 49 + 343 + 2401
    // + 16807 = 19608 names.
    for (std::size_t start = 0, end = 1, n = 0; n < 5; ++n) {
        for (std::size_t i = start; i < end; ++i) {
            for (char c : std::string_view("./\\jSp\xe9")) {
                // The vector grows while it is being read, so the loop goes by index: a
                // reallocation would invalidate iterators and references.
                short_names.push_back(short_names[i] + c);
            }
        }
        start = end;
        end = short_names.size();
    }
    names.insert(names.end(), short_names.begin(), short_names.end());
    for (const std::string& name : names) {
        EXPECT_EQ(http::media_type_for(name), reference_media_type(name)) << name;
    }
}

TEST(MediaType, WideNamesMatchOnlyInAscii) {
    const std::wstring html = L"dir/index.HTML";
    EXPECT_EQ(http::media_type_for_name(html.data(), html.size()), "text/html; charset=utf-8");
    // U+0168 has the low byte of "h": it must not be read as one.
    const std::wstring lookalike = L"index.\u0168tml";
    EXPECT_EQ(http::media_type_for_name(lookalike.data(), lookalike.size()),
              "application/octet-stream");
}

} // namespace
