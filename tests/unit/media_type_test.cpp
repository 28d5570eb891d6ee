#include "http/media_type.hpp"

#include <gtest/gtest.h>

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
    };
    for (const auto& [name, type] : cases) {
        EXPECT_EQ(http::media_type_for(name), type) << name;
    }
}

} // namespace
