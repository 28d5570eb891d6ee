#include "http/syntax.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Syntax, ListsAreSplitOnCommasWithOwsAndEmptyElementsDropped) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"a", {"a"}},
        {" a ,\tb", {"a", "b"}},
        {",,a,, ,b,", {"a", "b"}},
        {"a b, c", {"a b", "c"}},
    };
    for (const auto& [list, expected] : cases) {
        std::vector<std::string> found;
        http::for_each_list_element(list, [&](std::string_view e) { found.emplace_back(e); });
        EXPECT_EQ(found, expected) << list;
    }
    EXPECT_TRUE(http::list_contains("gzip, 100-Continue", "100-continue"));
    EXPECT_FALSE(http::list_contains("100-continued", "100-continue"));
}

TEST(Syntax, CharacterClassesAndCase) {
    EXPECT_TRUE(http::is_token("GET"));
    EXPECT_TRUE(http::is_token("!#$%&'*+-.^_`|~09azAZ"));
    for (const std::string bad : {"", "a b", "a:b", "a\"", "(x)", "\x80"}) {
        EXPECT_FALSE(http::is_token(bad)) << bad;
    }
    EXPECT_TRUE(http::iequals("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(http::iequals("a", "ab"));
    EXPECT_FALSE(http::iequals("[", "{")); // only letters fold
    EXPECT_EQ(http::trim_ows(" \t a b \t"), "a b");
    std::string out;
    http::append_percent_encoded(out, '\xff');
    http::append_percent_encoded(out, ' ');
    EXPECT_EQ(out, "%FF%20");
}

} // namespace
