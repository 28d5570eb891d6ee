// The page at "/" as clients see it: headers, errors, conditional and range requests.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using e2e::Client;
using e2e::Fixture;
namespace fs = std::filesystem;

// Bytes run A to Z and start again, so a slice that begins one byte off does not match: offset 95
// is 'R' (95 % 26 = 17), offset 96 is 'S'.
std::string hundred_bytes() {
    std::string s;
    for (int i = 0; i < 100; ++i) {
        s += static_cast<char>('A' + i % 26);
    }
    return s;
}

const std::string page = hundred_bytes();
// The same instant as page_seconds, in the form HTTP sends. The two must be changed together: one
// is written to the file, the other is expected back in Last-Modified.
constexpr const char* page_time = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr long page_seconds = 784111777;

// Sets access and modification time alike, in whole seconds. A failed assertion ends this helper
// alone, and the calling test goes on.
void set_mtime(const fs::path& path, long seconds) {
    timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// Builds a request without a body. Whatever is passed in extra must be whole field lines, each
// closed by its own \r\n, because the last \r\n added here is the blank line that ends the header.
std::string get(const std::string& extra = "", const std::string& method = "GET",
                const std::string& target = "/") {
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// Gives each test its own server with a 100-byte page dated page_seconds. Tests then change the
// file under the running server and look at the next answer.
class Page : public ::testing::Test {
protected:
    void SetUp() override {
        e2e::write_file(f.index(), page);
        // Has to follow the write, which would set the time to now. A failure to start is fatal
        // here, so the test body is not run against a dead port.
        set_mtime(f.index(), page_seconds);
        ASSERT_TRUE(f.start());
    }
    std::optional<e2e::Response> ask(const std::string& raw, bool head = false) {
        return e2e::request(f.port, raw, head);
    }
    Fixture f;
};

TEST_F(Page, RootServesTheFileWithItsHeaders) {
    auto res = ask(get());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(res->body, page);
    EXPECT_EQ(res->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->header("Content-Length"), "100");
    EXPECT_EQ(res->header("Last-Modified"), page_time);
    EXPECT_EQ(res->header("Accept-Ranges"), "bytes");
    EXPECT_FALSE(res->header("ETag"));
    // A query does not take part in choosing the file.
    auto with_query = ask(get("", "GET", "/?q=1"));
    ASSERT_TRUE(with_query);
    EXPECT_EQ(with_query->body, page);
}

// The page has one address, "/": even its file name gives 404. "/%2F" decodes to "//" and is
// answered with a redirect, so the checks of the 404 text skip it.
TEST_F(Page, EveryOtherPathIsAPlainText404) {
    for (std::string target : {"/index.html", "/favicon.ico", "/x/", "/%00", "/%2F"}) {
        for (std::string method : {"GET", "POST", "DELETE"}) {
            auto res = ask(get("Content-Length: 0\r\n", method, target));
            ASSERT_TRUE(res) << target;
            EXPECT_EQ(res->status, target == "/%2F" ? 301 : 404) << method << " " << target;
            if (res->status == 404) {
                EXPECT_EQ(res->body, "404 page not found\n");
                EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
                EXPECT_EQ(res->header("X-Content-Type-Options"), "nosniff");
            }
        }
    }
}

TEST_F(Page, AnyMethodOnTheRootGetsThePage) {
    for (std::string method : {"POST", "PUT", "DELETE", "PATCH"}) {
        Client c(f.port);
        // Carries a real three-byte body, so the page has to come back for requests that bring
        // content too.
        c.send(method + " / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
        auto answer = c.read_response();
        ASSERT_TRUE(answer) << method;
        EXPECT_EQ(answer->status, 200) << method;
        EXPECT_EQ(answer->body, page) << method;
    }
}

// The file is looked up again for each request: removing it gives 404 and writing it anew gives
// 200, both without a restart.
TEST_F(Page, FileChangesShowAtTheNextRequest) {
    fs::remove(f.index());
    auto missing = ask(get());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "404 page not found\n");
    EXPECT_FALSE(missing->header("Last-Modified"));

    e2e::write_file(f.index(), "new");
    auto created = ask(get());
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 200);
    EXPECT_EQ(created->body, "new");
}

// A modification time of 0 counts as unknown. The date sent below is in 1994, later than 1970, so
// a plain comparison would give 304; the expected 200 shows that the condition is ignored when
// there is no time to compare.
TEST_F(Page, EpochModificationTimeIsNotSent) {
    set_mtime(f.index(), 0);
    auto res = ask(get());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->header("Last-Modified"));
    auto conditional = ask(get(std::string("If-Modified-Since: ") + page_time + "\r\n"));
    ASSERT_TRUE(conditional);
    EXPECT_EQ(conditional->status, 200);
}

// The seconds of an IMF-fixdate.
long parse_date(const std::string& text) {
    // Zeroed first, since strptime fills in just the fields its format names.
    std::tm tm{};
    if (strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) {
        return -1;
    }
    // Reads the fields as UTC. mktime would apply the local time zone and shift the result on
    // machines set to another one.
    return static_cast<long>(timegm(&tm));
}

TEST_F(Page, AnEditInTheSecondOfTheAnnouncedTimeIsSeen) {
    // An unpacked archive or a skewed clock can date the page in the future. It is announced
    // as a second before the response's Date, so an edit made after the response, whatever
    // time it leaves, is seen.
    const long now = static_cast<long>(std::time(nullptr));
    // 100000 seconds is over 27 hours ahead, so the clock cannot catch up with the file's time
    // while the test runs.
    set_mtime(f.index(), now + 100000);
    auto res = ask(get());
    ASSERT_TRUE(res);
    ASSERT_TRUE(res->header("Last-Modified"));
    ASSERT_TRUE(res->header("Date"));
    const long date = parse_date(*res->header("Date"));
    const std::string announced = *res->header("Last-Modified");
    EXPECT_EQ(parse_date(announced), date - 1);

    e2e::write_file(f.index(), "edited");
    set_mtime(f.index(), date); // within the second the response was sent in
    // The file is now dated date and the client holds date - 1, so it counts as newer. Had date
    // itself been announced, the two would be equal and the answer a 304 for the old text.
    auto again = ask(get("If-Modified-Since: " + announced + "\r\n"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->body, "edited");
    // If-Range asks for the same time exactly. It no longer matches, so the Range is dropped and
    // the whole new text comes back, not two bytes to be joined to an old copy.
    auto part = ask(get("Range: bytes=0-1\r\nIf-Range: " + announced + "\r\n"));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 200);
    EXPECT_EQ(part->body, "edited");
}

TEST_F(Page, UnreadableFileIs403) {
    fs::permissions(f.index(), fs::perms::none);
    // Declared outside the branch so that the second server is still alive when the request below
    // is made.
    std::optional<e2e::ServerProcess> unprivileged;
    std::uint16_t port = f.port;
    if (geteuid() == 0) {
        // Root reads everything; run a second server as an unprivileged user instead.
        if (!f.binary.launcher.empty() || access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "needs setpriv to drop root";
        }
        port = e2e::free_port();
        // Changes a copy, leaving the fixture's own binary as it was. The launcher is replaced,
        // not extended, which is why a binary that already has one skips the test.
        auto binary = f.binary;
        binary.launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        unprivileged.emplace(binary, std::vector<std::string>{"-port", std::to_string(port)},
                             fs::path("/"));
        ASSERT_TRUE(unprivileged->wait_listening(port)) << unprivileged->err();
    }
    auto res = e2e::request(port, get());
    ASSERT_TRUE(res);
    // A file that exists but cannot be opened is told apart from a missing one, which gives 404.
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->body, "403 Forbidden\n");
    EXPECT_FALSE(res->header("Last-Modified"));
}

// The table fixes how the conditions rank. If-None-Match, when present, overrides
// If-Modified-Since: the tag "abc" does not match, so the answer is 200 although the date alone
// would give 304. If-Modified-Since counts for GET and HEAD but not POST, and a matching
// If-None-Match turns from 304 into 412 for POST. The page has no ETag, so a named tag in If-Match
// fails while * passes.
TEST_F(Page, ConditionalRequests) {
    struct Case {
        std::string method;
        std::string fields;
        int status;
    };
    const std::vector<Case> cases = {
        {"GET", std::string("If-Modified-Since: ") + page_time + "\r\n", 304},
        {"HEAD", std::string("If-Modified-Since: ") + page_time + "\r\n", 304},
        {"GET", "If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n", 200},
        {"GET", "If-Modified-Since: not a date\r\n", 200},
        {"POST", std::string("If-Modified-Since: ") + page_time + "\r\n", 200},
        {"GET", "If-None-Match: *\r\n", 304},
        {"POST", "If-None-Match: *\r\n", 412},
        {"GET", "If-None-Match: \"abc\"\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
         200},
        {"GET", "If-Match: \"abc\"\r\n", 412},
        {"GET", "If-Match: *\r\n", 200},
        {"GET", "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n", 412},
        {"GET", "If-Unmodified-Since: Sunday, 06-Nov-94 08:49:37 GMT\r\n", 200},
        // A date field sent twice is a list, which is no date, and is ignored.
        {"GET",
         std::string("If-Modified-Since: ") + page_time + "\r\nIf-Modified-Since: " + page_time +
             "\r\n",
         200},
        {"GET",
         "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n"
         "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n",
         200},
    };
    for (const auto& c : cases) {
        Client client(f.port);
        client.send(get(c.fields + (c.method == "POST" ? "Content-Length: 0\r\n" : ""), c.method));
        // The flag tells the reader that no body follows. HEAD and 304 answers end at the blank
        // line, and waiting for content there would hang or eat the next response.
        auto res = client.read_response(c.method == "HEAD" || c.status == 304);
        ASSERT_TRUE(res) << c.method << " " << c.fields;
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.fields;
        if (c.status == 304) {
            EXPECT_FALSE(res->header("Content-Type"));
            EXPECT_FALSE(res->header("Content-Length"));
            EXPECT_EQ(res->header("Last-Modified"), page_time);
            // No body follows: the connection is at the next response already.
            client.send(get());
            auto next = client.read_response();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->status, 200);
            EXPECT_EQ(next->body, page);
        }
        if (c.status == 412) {
            EXPECT_EQ(res->body, "");
        }
    }
}

// The last position is included and cut to the file: 95-200 becomes 95-99. A start of 100 is
// already past the last byte, 99, and gives 416. An unknown unit is ignored, and so is a set that
// adds up to more than the page: 0-99 twice is 200 bytes against 100.
TEST_F(Page, ByteRanges) {
    struct Case {
        std::string range;
        int status;
        std::string body;
        // Empty means that the header must be absent, not that it goes unchecked.
        std::optional<std::string> content_range;
    };
    const std::vector<Case> cases = {
        {"bytes=0-9", 206, page.substr(0, 10), "bytes 0-9/100"},
        {"bytes=90-", 206, page.substr(90), "bytes 90-99/100"},
        {"bytes=-5", 206, page.substr(95), "bytes 95-99/100"},
        {"bytes=95-200", 206, page.substr(95), "bytes 95-99/100"},
        {"bytes=100-", 416, "invalid range: failed to overlap\n", "bytes */100"},
        {"bytes=200-300", 416, "invalid range: failed to overlap\n", "bytes */100"},
        {"bytes=5-1", 416, "invalid range\n", "bytes */100"},
        {"bytes=abc", 416, "invalid range\n", "bytes */100"},
        {"lines=1-2", 200, page, std::nullopt},
        {"bytes=0-99,0-99", 200, page, std::nullopt},
    };
    for (const auto& c : cases) {
        auto res = ask(get("Range: " + c.range + "\r\n"));
        ASSERT_TRUE(res) << c.range;
        EXPECT_EQ(res->status, c.status) << c.range;
        EXPECT_EQ(res->body, c.body) << c.range;
        EXPECT_EQ(res->header("Content-Range"), c.content_range) << c.range;
    }
    // Ranges apply to GET alone.
    Client c(f.port);
    c.send("POST / HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\nContent-Length: 0\r\n\r\n");
    auto post = c.read_response();
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 200);
}

TEST_F(Page, MultipleRangesComeBackAsMultipart) {
    // Mixes the forms: a space after a comma is accepted, and -3 means the last three bytes,
    // 97-99.
    auto res = ask(get("Range: bytes=0-4, 10-14,-3\r\n"));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 206);
    // A missing header becomes an empty string and fails the prefix check below with a message,
    // instead of an empty optional being read.
    auto type = res->header("Content-Type").value_or("");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    const std::string boundary = type.substr(prefix.size());
    EXPECT_EQ(res->header("Content-Length"), std::to_string(res->body.size()));

    std::string why;
    const auto parts = support::read_multipart(res->body, boundary, &why);
    ASSERT_TRUE(parts) << why;
    std::vector<std::string> seen;
    for (const support::Part& part : *parts) {
        EXPECT_EQ(part.content_type, "text/html; charset=utf-8");
        // Skips the six characters of "bytes "; stoul then stops at the dash. For "bytes
        // 10-14/100" first is 10, and with a five-byte body the expected end is 10 + 5 - 1 = 14.
        const auto first = std::stoul(part.content_range.substr(6));
        EXPECT_EQ(part.content_range, "bytes " + std::to_string(first) + "-" +
                                          std::to_string(first + part.body.size() - 1) + "/100");
        EXPECT_EQ(part.body, page.substr(first, part.body.size()));
        seen.push_back(part.content_range.substr(6, part.content_range.find('/') - 6));
    }
    // Parts come in the order asked for, with the suffix form already turned into positions.
    EXPECT_EQ(seen, (std::vector<std::string>{"0-4", "10-14", "97-99"}));
}

// The date must equal the file's time, not merely be no earlier: one second later, 08:49:38, still
// yields the whole page. A tag cannot match because the page is sent without one.
TEST_F(Page, IfRangeDecidesBetweenPartAndWhole) {
    struct Case {
        std::string if_range;
        int status;
    };
    const std::vector<Case> cases = {
        {page_time, 206},
        {"Sun, 06 Nov 1994 08:49:38 GMT", 200},
        {"\"some-tag\"", 200},
        {"garbage", 200},
    };
    for (const auto& c : cases) {
        auto res = ask(get("Range: bytes=0-9\r\nIf-Range: " + c.if_range + "\r\n"));
        ASSERT_TRUE(res) << c.if_range;
        EXPECT_EQ(res->status, c.status) << c.if_range;
        EXPECT_EQ(res->body.size(), c.status == 206 ? 10u : 100u) << c.if_range;
    }
}

TEST_F(Page, HeadMirrorsGetWithoutBody) {
    for (std::string extra : {"", "Range: bytes=0-9\r\n", "Range: bytes=0-1,5-6\r\n"}) {
        Client c(f.port);
        // Both requests go out together on one connection. If HEAD sent body bytes, they would
        // stand where the GET's status line is expected and the second read would fail.
        c.send(get(extra, "HEAD") + get(extra));
        auto head = c.read_response(true);
        auto full = c.read_response();
        ASSERT_TRUE(head && full) << extra;
        EXPECT_EQ(head->status, full->status) << extra;
        // Holds for two ranges as well, so HEAD has to count the multipart boundaries and part
        // headers it does not send.
        EXPECT_EQ(head->header("Content-Length"), full->header("Content-Length")) << extra;
        EXPECT_EQ(head->header("Content-Range"), full->header("Content-Range")) << extra;
        EXPECT_EQ(head->header("Last-Modified"), full->header("Last-Modified")) << extra;
        EXPECT_EQ(head->body, "");
    }
    // A HEAD for a missing path announces the 404 body without sending it.
    Client c(f.port);
    c.send(get("", "HEAD", "/missing") + get());
    auto head = c.read_response(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 404);
    // "404 page not found" is 18 characters, and the newline makes 19.
    EXPECT_EQ(head->header("Content-Length"), "19");
    auto next = c.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, page);
}

// The index path may itself be a directory. It is then listed, unless it holds an index.html,
// which is served in place of the listing.
TEST_F(Page, DirectoryServesItsIndexOrAListing) {
    fs::remove(f.index());
    fs::create_directory(f.index());
    e2e::write_file(f.index() / "a&b <x>.txt", "1");
    e2e::write_file(f.index() / "z", "2");
    fs::create_directory(f.index() / "sub dir");
    auto listing = ask(get());
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->status, 200);
    EXPECT_EQ(listing->header("Content-Type"), "text/html; charset=utf-8");
    const std::string& html = listing->body;
    // The same name is escaped in two ways: percent-encoded in the link and as HTML entities in
    // the visible text. Directories get a trailing slash in both, as the next line shows.
    auto first = html.find("a%26b%20%3Cx%3E.txt\">a&amp;b &lt;x&gt;.txt</a>");
    auto second = html.find("sub%20dir/\">sub dir/</a>");
    auto third = html.find("./z\">z</a>");
    EXPECT_NE(first, std::string::npos) << html;
    EXPECT_NE(second, std::string::npos) << html;
    EXPECT_NE(third, std::string::npos) << html;
    // Entries are sorted by name, with directories among the files and not grouped apart.
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_EQ(html.find("<x>"), std::string::npos);

    e2e::write_file(f.index() / "index.html", "inner page");
    auto inner = ask(get());
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->status, 200);
    EXPECT_EQ(inner->body, "inner page");
    EXPECT_EQ(inner->header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(Page, LargeFileStreamsExactly) {
    std::string big;
    big.reserve(5 << 20);
    // Rising numbers make distant stretches of the file differ, so a block that is repeated, lost
    // or out of place shows up in the comparison.
    for (int i = 0; big.size() < (5u << 20) + 7; ++i) {
        big += std::to_string(i) + ",";
    }
    e2e::write_file(f.index(), big);
    Client c(f.port);
    // The second request waits behind a body of over 5 MB, so its answer can be read only if the
    // first one ends exactly at its Content-Length.
    c.send(get() + get("Range: bytes=1000000-3000000,4000000-4000010\r\n"));
    auto whole = c.read_response();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body.size(), big.size());
    // Compared as a bool so that a failure does not print megabytes of text.
    EXPECT_TRUE(whole->body == big);
    auto parts = c.read_response();
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->status, 206);
    EXPECT_EQ(parts->header("Content-Length"), std::to_string(parts->body.size()));
    // Both ends are included: 3000000 - 1000000 + 1 = 2000001 bytes.
    EXPECT_NE(parts->body.find(big.substr(1000000, 2000001)), std::string::npos);
}

TEST_F(Page, ResumedDownloadEndsWithTheExactBytes) {
    if (access("/usr/bin/curl", X_OK) != 0) {
        GTEST_SKIP() << "curl is not installed";
    }
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // Cutting the shifted product to eight bits gives all byte values, zero and line breaks
        // among them, so a transfer that treats the content as text would be noticed.
        big[i] = static_cast<char>((i * 7919) >> 3);
    }
    e2e::write_file(f.index(), big);
    e2e::TempDir out;
    auto partial = out.path() / "download";
    // Stands for an interrupted download. With "-C -" curl takes this file's length as its
    // starting point and asks for the bytes from 1234567 on; -f makes an HTTP error a non-zero
    // exit.
    e2e::write_file(partial, big.substr(0, 1234567));
    std::string cmd = "curl -s -f -C - -o '" + partial.string() +
                      "' http://127.0.0.1:" + std::to_string(f.port) + "/";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(partial, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
}

} // namespace

namespace {

TEST_F(Page, FileShrinkingMidResponseClosesTheConnection) {
    // 64 MiB is far more than socket buffers usually hold, so the server is still sending when the
    // file is cut below.
    const std::size_t size = 64 << 20;
    e2e::write_file(f.index(), std::string(size, 'x'));
    Client c(f.port);
    c.send(get());
    // Reads the header and leaves the body in the stream; the promised length is then known before
    // the file shrinks.
    auto head_and_some = c.read_response(true);
    ASSERT_TRUE(head_and_some);
    ASSERT_EQ(head_and_some->header("Content-Length"), std::to_string(size));
    fs::resize_file(f.index(), 1 << 20);
    std::string rest;
    // Closing is the one way left to show that the body is incomplete: with the promised length
    // out of reach, bytes of a later response would be taken for page content.
    EXPECT_TRUE(c.read_until_close(rest, std::chrono::seconds(20)));
    EXPECT_LT(rest.size(), size);
    // Anything other than 'x' would be filler or an error text written into the middle of the
    // page.
    auto odd = rest.find_first_not_of('x');
    // The message is built only on failure, when odd is a real position; substr would throw if
    // given npos.
    EXPECT_EQ(odd, std::string::npos)
        << "never padded: " << rest.size() << " " << (odd < rest.size() ? int(rest[odd]) : -1)
        << " " << rest.substr(odd, 200);
    // A new connection shows that the server outlived the cut and now serves the file at its new
    // size, 1 MiB.
    auto next = ask(get());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body.size(), 1u << 20);
}

} // namespace
