/*
 * Serves real files from a temporary directory through http::serve_file and checks the status,
 * fields and body of the response it fills. The fixture writes a page with a chosen modification
 * time, builds a GET at a chosen present time and returns the finished response. Since both times
 * are given, the tests can place an edit before, within or after the second of a response without
 * waiting. Most of them turn on that relation, which decides the time announced and how
 * preconditions are answered.
 */
#include "http/serve_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace {

namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;

// The directory's name holds the process id, so test processes running at once do not share files.
// Tests within one process use the same path one after another, each creating it anew and removing
// it at the end.
class ServeFile : public ::testing::Test {
protected:
    ServeFile()
        : dir_(fs::temp_directory_path() / ("serve-file-test-" + std::to_string(::getpid()))) {
        fs::create_directories(dir_);
    }
    ~ServeFile() override { fs::remove_all(dir_); }

    // Replaces index.html and then sets its time. The order matters: writing stamps the file with
    // the real clock, and the temporary stream is closed at the end of its statement, so no late
    // flush can undo the time set after it.
    fs::path write(std::string_view content, http::unix_seconds mtime) {
        const fs::path path = dir_ / "index.html";
        std::ofstream(path, std::ios::binary).write(content.data(), content.size());
        fs::last_write_time(path, std::chrono::file_clock::from_sys(
                                      std::chrono::sys_seconds(std::chrono::seconds(mtime))));
        return path;
    }

    // The answer to a GET at `now` with `fields`.
    http::Response get(const fs::path& path, http::unix_seconds now,
                       std::initializer_list<std::pair<bhttp::field, std::string>> fields = {}) {
        http::RequestFields request_fields;
        for (const auto& [name, value] : fields) {
            request_fields.add(name, value, value.size());
        }
        request_fields.finish();
        http::Request r;
        r.method = bhttp::verb::get;
        r.path = "/";
        // The request only points at the fields, so they must live until serve_file returns.
        r.fields = &request_fields;
        r.now = now;
        http::Response res;
        http::ResponseWriter w(res);
        http::serve_file(w, r, path);
        return res;
    }

    // Gives the first field whose name matches exactly, case included. An absent field is nullopt,
    // which a test can tell from one that is present but empty.
    static std::optional<std::string> field(const http::Response& res, std::string_view name) {
        for (const auto& [n, v] : res.fields()) {
            if (n == name) {
                return v;
            }
        }
        return std::nullopt;
    }

    fs::path dir_;
};

constexpr http::unix_seconds now = 1'700'000'000;

TEST_F(ServeFile, TheAnnouncedTimeIsEarlierThanTheDate) {
    struct Case {
        http::unix_seconds file;
        http::unix_seconds announced;
    };
    // The time expected is the earlier of the file's own and the second before the response: a
    // file dated now + 1000 is announced as now - 1, one dated now - 100 as it is.
    const std::vector<Case> cases = {
        {now + 1000, now - 1}, // dated ahead: an unpacked archive, a skewed clock
        {now, now - 1},        // edited in the second of the response
        {now - 1, now - 1},
        {now - 100, now - 100},
    };
    for (const auto& c : cases) {
        const auto res = get(write("page", c.file), now);
        EXPECT_EQ(res.status, 200u) << c.file - now;
        EXPECT_EQ(field(res, "Last-Modified"), http::format_http_date(c.announced)) << c.file - now;
    }
}

// Both first pages are announced as now - 1, and the edit is dated now, so the client's time is
// older than the file whether it asks at now or a second later. The bodies differ in length, 5
// bytes against 6, so a length of 6 shows that the new page is sent whole.
TEST_F(ServeFile, AnEditInTheSecondOfAResponseIsSeenByEveryPrecondition) {
    for (http::unix_seconds dated : {now + 1000, now}) {
        const auto first = get(write("first", dated), now);
        ASSERT_TRUE(field(first, "Last-Modified")) << dated - now;
        const std::string announced = *field(first, "Last-Modified");
        const fs::path page = write("second", now); // the edit, in the same second
        for (http::unix_seconds at : {now, now + 1}) {
            const std::string why = std::to_string(dated - now) + " at " + std::to_string(at - now);
            const auto modified = get(page, at, {{bhttp::field::if_modified_since, announced}});
            EXPECT_EQ(modified.status, 200u) << why;
            EXPECT_EQ(modified.body.length(), 6u) << why;
            const auto unmodified = get(page, at, {{bhttp::field::if_unmodified_since, announced}});
            EXPECT_EQ(unmodified.status, 412u) << why;
            const auto ranged =
                get(page, at,
                    {{bhttp::field::range, "bytes=0-0"}, {bhttp::field::if_range, announced}});
            // A time in If-Range that no longer matches makes the Range void: the answer is the
            // full page, not one byte of it.
            EXPECT_EQ(ranged.status, 200u) << why;
            EXPECT_EQ(ranged.body.length(), 6u) << why;
        }
    }
}

TEST_F(ServeFile, AnUnchangedPageRevalidatesOnceItsTimeHasPassed) {
    const fs::path page = write("page", now);
    // Asked a second after the edit, the file's time is already past and is announced unchanged.
    // Sent back at now + 2 it equals the file's time, which gives 304, 200 and 206 for the three
    // preconditions.
    const auto later = get(page, now + 1);
    ASSERT_EQ(field(later, "Last-Modified"), http::format_http_date(now));
    const std::string announced = *field(later, "Last-Modified");
    EXPECT_EQ(get(page, now + 2, {{bhttp::field::if_modified_since, announced}}).status, 304u);
    EXPECT_EQ(get(page, now + 2, {{bhttp::field::if_unmodified_since, announced}}).status, 200u);
    const auto ranged = get(
        page, now + 2, {{bhttp::field::range, "bytes=0-0"}, {bhttp::field::if_range, announced}});
    EXPECT_EQ(ranged.status, 206u);
    // Within the file's own second its time is weak: it may change again before the second ends.
    const auto same_second =
        get(page, now, {{bhttp::field::range, "bytes=0-0"}, {bhttp::field::if_range, announced}});
    EXPECT_EQ(same_second.status, 200u);
}

TEST_F(ServeFile, Every416TellsTheLength) {
    const fs::path page = write("0123456789", now - 10);
    // For a file of ten bytes, these are a range starting past the end, one that is not a number
    // and one that ends before it starts.
    for (const char* range : {"bytes=20-", "bytes=abc", "bytes=5-1"}) {
        const auto res = get(page, now, {{bhttp::field::range, range}});
        EXPECT_EQ(res.status, 416u) << range;
        EXPECT_EQ(field(res, "Content-Range"), "bytes */10") << range;
        EXPECT_EQ(field(res, "Content-Type"), "text/plain; charset=utf-8") << range;
    }
}

TEST_F(ServeFile, AMissingFileIsAPlain404WithoutValidators) {
    const auto res = get(dir_ / "missing.html", now);
    EXPECT_EQ(res.status, 404u);
    EXPECT_FALSE(field(res, "Last-Modified"));
    // Stops the test here if there is no piece, since the next line reads the first one.
    ASSERT_EQ(res.body.pieces().size(), 1u);
    EXPECT_EQ(res.body.text(res.body.pieces()[0]), "404 page not found\n");
}

// A directory without an index.html is answered with a list of links, each name one path
// segment: bytes other than unreserved ones are percent-encoded in the link and escaped for
// HTML in its text.
TEST_F(ServeFile, AListingLinksEveryEntryByItsEncodedName) {
    const fs::path dir = dir_ / "listing";
    fs::create_directories(dir / "sub dir");
    for (const char* name : {"a b.txt", "a:b", "x&y'z\"<>.html", "~_-.", "\xc3\xa9"}) {
        std::ofstream(dir / name) << "x";
    }
    const auto res = get(dir, now);
    EXPECT_EQ(res.status, 200u);
    std::string page;
    for (const auto& piece : res.body.pieces()) {
        page += res.body.text(piece);
    }
    // Entries are expected in byte order of their names, not in the order they were created: the
    // space in "a b.txt" sorts before the colon in "a:b", and the name starting with 0xC3 comes
    // after the tilde. A directory has a slash after its name in both the link and the text.
    EXPECT_EQ(page, "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>Index</title>"
                    "</head>\n<body>\n<ul>\n"
                    "<li><a href=\"./a%20b.txt\">a b.txt</a></li>\n"
                    "<li><a href=\"./a%3Ab\">a:b</a></li>\n"
                    "<li><a href=\"./sub%20dir/\">sub dir/</a></li>\n"
                    "<li><a href=\"./x%26y%27z%22%3C%3E.html\">x&amp;y&#39;z&quot;&lt;&gt;.html</a>"
                    "</li>\n"
                    "<li><a href=\"./~_-.\">~_-.</a></li>\n"
                    "<li><a href=\"./%C3%A9\">\xc3\xa9</a></li>\n"
                    "</ul>\n</body>\n</html>\n");
}

// One response serves many requests on a connection, and keeps the text of the last time it
// announced: a page edited between them is announced with its new time.
TEST_F(ServeFile, AReusedResponseAnnouncesEachEditsTime) {
    http::RequestFields fields;
    http::Request r;
    r.method = bhttp::verb::get;
    r.path = "/";
    r.fields = &fields;
    r.now = now;
    http::Response res;
    // The repeated now - 100 covers a time equal to the last one announced. The return to it after
    // now - 50 shows that an older time replaces the kept text just as a newer one does.
    for (http::unix_seconds mtime : {now - 100, now - 100, now - 50, now - 100, now - 7}) {
        const fs::path path = write("page", mtime);
        // Clears the last answer before the next is written, while the response object itself
        // stays the same for all five rounds.
        res.reset();
        http::ResponseWriter w(res);
        http::serve_file(w, r, path);
        EXPECT_EQ(res.status, 200u);
        EXPECT_EQ(field(res, "Last-Modified"), http::format_http_date(mtime)) << now - mtime;
    }
}

} // namespace
