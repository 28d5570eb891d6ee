#include "http/router.hpp"
#include "http/target.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using http::clean_path;
using http::parse_target;
using http::Target;

TEST(Target, CleanPath) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"/./", "/"},
        {"/a/../", "/"},
        {"/..", "/"},
        {"/../../x", "/x"},
        {"/a//b", "/a/b"},
        {"/a/./b/", "/a/b/"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/a/.", "/a"},
        {"/.hidden/..x", "/.hidden/..x"},
        {"/index.html", "/index.html"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(clean_path(in), out) << in;
        EXPECT_EQ(clean_path(out), out) << out;
    }
}

TEST(Target, ParsesOriginAbsoluteAndAsteriskForms) {
    struct Case {
        std::string target;
        bool connect;
        std::optional<Target::Form> form; // nothing: rejected
        std::string path;
        std::string query;
    };
    const std::vector<Case> cases = {
        {"/", false, Target::Form::origin, "/", ""},
        {"/?q=1", false, Target::Form::origin, "/", "q=1"},
        {"/a%20b?x=%zz", false, Target::Form::origin, "/a b", "x=%zz"},
        {"/%2F", false, Target::Form::origin, "//", ""},
        {"/%00", false, Target::Form::origin, std::string("/\0", 2), ""},
        {"http://example.com", false, Target::Form::absolute, "/", ""},
        {"http://example.com/x?y", false, Target::Form::absolute, "/x", "y"},
        {"HTTPS://h:1/?", false, Target::Form::absolute, "/", ""},
        {"*", false, Target::Form::asterisk, "", ""},
        {"example.com:443", true, Target::Form::authority, "", ""},
        {"example.com:443", false, std::nullopt, "", ""},
        {"index.html", false, std::nullopt, "", ""},
        {"/%", false, std::nullopt, "", ""},
        {"/%4", false, std::nullopt, "", ""},
        {"/%g0", false, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        auto t = parse_target(c.target, c.connect);
        ASSERT_EQ(t.has_value(), c.form.has_value()) << c.target;
        if (t) {
            EXPECT_EQ(t->form, *c.form) << c.target;
            EXPECT_EQ(t->path, c.path) << c.target;
            EXPECT_EQ(t->query, c.query) << c.target;
        }
    }
}

TEST(Target, RouterRedirectsUncleanPathsKeepingTheQuery) {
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
        auto t = parse_target(c.target, c.connect);
        ASSERT_TRUE(t) << c.target;
        auto route = http::route_request(*t, c.connect, c.options);
        EXPECT_EQ(route.kind, c.kind) << c.target;
        EXPECT_EQ(route.location, c.location) << c.target;
    }
}

TEST(Target, FramingChecks) {
    namespace bhttp = boost::beast::http;
    struct Case {
        unsigned version;
        std::vector<std::pair<std::string, std::string>> fields;
        http::Framing expected;
    };
    using F = http::Framing;
    const std::vector<Case> cases = {
        {11, {{"Host", "a"}}, F::ok},
        {10, {}, F::ok},
        {11, {}, F::bad_request},
        {11, {{"Host", "a"}, {"Host", "b"}}, F::bad_request},
        {10, {{"Host", "a"}, {"Host", "a"}}, F::bad_request},
        {11, {{"Host", "a"}, {"Transfer-Encoding", "chunked"}}, F::ok},
        {11, {{"Host", "a"}, {"Transfer-Encoding", "Chunked "}}, F::ok},
        {11, {{"Host", "a"}, {"Transfer-Encoding", "gzip, chunked"}}, F::not_implemented},
        {11, {{"Host", "a"}, {"Transfer-Encoding", "gzip"}}, F::not_implemented},
        {11, {{"Host", "a"}, {"Transfer-Encoding", "chunked, chunked"}}, F::bad_request},
        {11, {{"Host", "a"}, {"Transfer-Encoding", ""}}, F::bad_request},
        {11,
         {{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}},
         F::bad_request},
        {10, {{"Transfer-Encoding", "chunked"}}, F::bad_request},
    };
    for (const auto& c : cases) {
        http::RequestHead head;
        head.version = c.version;
        std::string label;
        for (const auto& [name, value] : c.fields) {
            if (name == "Host") {
                ++head.host_count;
            } else {
                head.fields.insert(name, value);
            }
            label += name + ": " + value + "; ";
        }
        EXPECT_EQ(http::check_framing(head), c.expected) << c.version << " " << label;
    }
}

} // namespace
