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
    const std::vector<Case> cases = {
        {"/", false, false, K::handler, ""},
        {"/x/", false, false, K::handler, ""},
        {"/./", false, false, K::redirect, "/"},
        {"//", false, false, K::redirect, "/"},
        {"/a/../?q=1&r", false, false, K::redirect, "/?q=1&r"},
        {"/a/..?", false, false, K::redirect, "/"},
        {"/b%20c/../d%20e//", false, false, K::redirect, "/d%20e/"},
        {"//?\xff", false, false, K::redirect, "/?%FF"},
        {"*", false, true, K::options_asterisk, ""},
        {"*", false, false, K::bad_asterisk, ""},
        {"//x", true, false, K::handler, ""},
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
