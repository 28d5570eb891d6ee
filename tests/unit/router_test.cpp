/*
 * Runs each target in a table through parse_target and then route_request, and compares the kind
 * of route and the redirect location with the expected ones. The parsed target is the only thing
 * carried from the first call to the second, so a wrong answer may come from either step. The
 * connect flag goes to both calls, the options flag to routing alone.
 */
#include "http/router.hpp"
#include "http/target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Router, RedirectsUncleanPathsKeepingTheQuery) {
    struct Case {
        std::string target;
        bool connect;
        bool options;
        http::Route::Kind kind;
        std::string location;
    };
    using K = http::Route::Kind;
    // An escape in a path is decoded before the path is judged: "/a%2F%2Fb" counts as "/a//b" and
    // redirects to "/a/b". A query keeps the escapes it has, so "%41" stays, while the raw bytes
    // 0x01, 0x7f, 0x80 and the space gain theirs. An empty query loses its question mark.
    const std::vector<Case> cases = {
        {"/", false, false, K::handler, ""},
        {"/x/", false, false, K::handler, ""},
        {"/./", false, false, K::redirect, "/"},
        {"//", false, false, K::redirect, "/"},
        {"/a/../?q=1&r", false, false, K::redirect, "/?q=1&r"},
        {"/a/..?", false, false, K::redirect, "/"},
        {"/b%20c/../d%20e//", false, false, K::redirect, "/d%20e/"},
        {"//?\xff", false, false, K::redirect, "/?%FF"},
        {"//?a=%41\"<>{}\x01\x7f\x80 ~", false, false, K::redirect, "/?a=%41\"<>{}%01%7F%80%20~"},
        {"*", false, true, K::options_asterisk, ""},
        {"*", false, false, K::bad_asterisk, ""},
        {"//x", true, false, K::handler, ""},
        // Targets that only the general path of parse_target and route_request may answer.
        {"/%41", false, false, K::handler, ""},
        {"/%2e/", false, false, K::redirect, "/"},
        {"/%2E%2e/x", false, false, K::redirect, "/x"},
        {"/a%2F%2Fb", false, false, K::redirect, "/a/b"},
        {"/a/..", false, false, K::redirect, "/"},
        {"/a/.", false, false, K::redirect, "/a"},
        {"/?q", false, false, K::handler, ""},
        {"/a//?q", false, false, K::redirect, "/a/?q"},
        {"http://h", false, false, K::handler, ""},
        {"http://h//x?y", false, false, K::redirect, "/x?y"},
        // Dots that make no dot segment.
        {"/.a/a./..a/.../", false, false, K::handler, ""},
    };
    for (const auto& c : cases) {
        auto t = http::parse_target(c.target, c.connect);
        ASSERT_TRUE(t) << c.target;
        auto route = http::route_request(*t, c.connect, c.options);
        EXPECT_EQ(route.kind, c.kind) << c.target;
        EXPECT_EQ(route.location, c.location) << c.target;
    }
}

} // namespace
