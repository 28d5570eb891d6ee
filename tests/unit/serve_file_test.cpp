#include "http/serve_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;

class ServeFile : public ::testing::Test {
protected:
    ServeFile()
        : dir_(fs::temp_directory_path() / ("serve-file-test-" + std::to_string(::getpid()))) {
        fs::create_directories(dir_);
    }
    ~ServeFile() override { fs::remove_all(dir_); }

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
        bhttp::fields request_fields;
        for (const auto& [name, value] : fields) {
            request_fields.insert(name, value);
        }
        http::Request r;
        r.method = bhttp::verb::get;
        r.path = "/";
        r.fields = &request_fields;
        r.now = now;
        http::Response res;
        http::ResponseWriter w(res);
        http::serve_file(w, r, path);
        return res;
    }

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

TEST_F(ServeFile, AFileTimeAheadOfTheClockCountsAsNow) {
    const fs::path page = write("first", now + 1000);
    const auto res = get(page, now);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(field(res, "Last-Modified"), http::format_http_date(now));

    // Revalidating with what was announced: unchanged while the clock stands, ...
    const auto same =
        get(page, now, {{bhttp::field::if_modified_since, *field(res, "Last-Modified")}});
    EXPECT_EQ(same.status, 304u);
    // ... and changed once the file was edited after that response, however far ahead it is.
    write("second", now + 2000);
    const auto edited =
        get(page, now + 1, {{bhttp::field::if_modified_since, *field(res, "Last-Modified")}});
    EXPECT_EQ(edited.status, 200u);
    EXPECT_EQ(edited.body.length(), 6u);
    // If-Range compares with the same clamped time.
    const auto ranged = get(page, now + 1,
                            {{bhttp::field::range, "bytes=0-0"},
                             {bhttp::field::if_range, http::format_http_date(now + 1)}});
    EXPECT_EQ(ranged.status, 206u);
}

TEST_F(ServeFile, Every416TellsTheLength) {
    const fs::path page = write("0123456789", now - 10);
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
    ASSERT_EQ(res.body.pieces().size(), 1u);
    EXPECT_EQ(res.body.text(res.body.pieces()[0]), "404 page not found\n");
}

} // namespace
