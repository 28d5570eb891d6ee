/*
 * Checks the handling of request targets: cleaning paths, parsing the target forms, validating
 * host and port, and escaping paths. Tables pin chosen inputs; strings_over then supplies every
 * short string over a small alphabet, and the function under test is compared with a plainer
 * answer to the same question. An alphabet therefore has to hold the characters that steer the
 * code under test, while its size and the length given decide how many strings are tried. The
 * tests share no state, so their order does not matter.
 */
#include "http/syntax.hpp"
#include "http/target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http::clean_path;
using http::is_clean_path;
using http::parse_target;
using http::Target;

TEST(Target, CleanPath) {
    // Only a whole segment of "." or ".." is special, so ".hidden" and "..x" stay as names. A ".."
    // at the root is dropped rather than refused, and a trailing slash survives only if the input
    // ends in one: "/a/b/.." gives "/a", "/a/b/../" gives "/a/".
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
        // Cleaning a clean path must change nothing.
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
    // The path is expected decoded but not cleaned, so "/%2F" yields "//", while the query stays
    // raw and may hold a broken escape such as "%zz". "example.com:443" appears twice because only
    // the connect flag decides whether it is accepted.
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
        {"/#", false, std::nullopt, "", ""}, // a fragment is never sent
        {"/?a#b", false, std::nullopt, "", ""},
        {"http://[::1]:8080/", false, Target::Form::absolute, "/", ""},
        {"http:///x", false, std::nullopt, "", ""}, // an empty host
        {"http://:80/", false, std::nullopt, "", ""},
        {"http://user@example.com/", false, std::nullopt, "", ""},
        {"http://a b/", false, std::nullopt, "", ""},
        {"http://a:b/", false, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        auto t = parse_target(c.target, c.connect);
        // Has to stop the test on a mismatch: below, *c.form is read whenever t holds a value,
        // which is valid only if both agree.
        ASSERT_EQ(t.has_value(), c.form.has_value()) << c.target;
        if (t) {
            EXPECT_EQ(t->form, *c.form) << c.target;
            EXPECT_EQ(t->path, c.path) << c.target;
            EXPECT_EQ(t->query, c.query) << c.target;
        }
    }
}

TEST(Target, HostAndPort) {
    // Without "::" an IPv6 literal needs exactly eight groups, so seven and nine both fail; "::"
    // may stand in for missing groups once. A port may be empty but holds nothing except digits.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true}, // an empty Host is allowed (RFC 9112 section 3.2)
        {"example.com", true},
        {"example.com:8080", true},
        {"example.com:", true},
        {"a-b_c.~d!$&'()*+,;=%41", true},
        {"127.0.0.1:1", true},
        {"300.1.1.1", true}, // a reg-name, if not an address
        {"[::1]", true},
        {"[::1]:8888", true},
        {"[2001:db8::8:800:200c:417a]", true},
        {"[1:2:3:4:5:6:7:8]", true},
        {"[::ffff:192.0.2.1]", true},
        {"[1::]", true},
        {"[v1.x:y]", true},
        {"a b", false},
        {"a:b", false},
        {"a:1:2", false},
        {"example.com/x", false},
        {"a@b", false},
        {"%4", false},
        {"%zz", false},
        {"[::1", false},
        {"[::1]x", false},
        {"::1", false},
        {"[1:2:3:4:5:6:7:8:9]", false},
        {"[1::2::3]", false},
        {"[12345::]", false},
        {"[1:2:3:4:5:6:7]", false},
        {"[::1%25eth0]", false},
        {"[::256.1.1.1]", false},
        {"[::01.1.1.1]", false},
        {"[:1::]", false},
        {"[1:]", false},
        {"[v.x]", false},
        {"[]", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(http::is_host_port(text), valid) << text;
    }
}

// An IPv4 address closing an IPv6 literal is four dec-octets, 0 to 255 without leading zeros.
TEST(Target, IPv4InAnIPv6Literal) {
    // The IPv4 part fills two of the eight groups: six groups before it make a full address, seven
    // make one too many. The twenty-digit octet would overflow an integer that is accumulated
    // without a limit.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"[::1.2.3.4]", true},
        {"[::0.0.0.0]", true},
        {"[::255.255.255.255]", true},
        {"[::10.100.200.250]", true},
        {"[1:2:3:4:5:6:1.2.3.4]", true},
        {"[1:2:3:4:5:6:7:1.2.3.4]", false},
        {"[::1.2.3.256]", false},
        {"[::1.2.3.1000]", false},
        {"[::1.2.3.99999999999999999999]", false},
        {"[::1.2.3.04]", false},
        {"[::1.2.3.0255]", false},
        {"[::1.2.00.4]", false},
        {"[::1.2.3]", false},
        {"[::1.2.3.4.5]", false},
        {"[::1..2.3]", false},
        {"[::1.2.3.]", false},
        {"[::1.2.3.4x]", false},
        {"[::1.2.+3.4]", false},
        {"[::1.2.-3.4]", false},
        {"[::1.2. 3.4]", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(http::is_host_port(text), valid) << text;
    }
}

// A path leaves with pchar and "/" bare (RFC 3986 section 3.3), every other byte encoded.
TEST(Target, EscapePathKeepsWhatAPathHoldsBare) {
    // The row with control bytes gives its length, since a string built from a bare literal would
    // end at the NUL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "/"},
        {"/a/b/", "/a/b/"},
        {"/az09-._~!$&'()*+,;=:@", "/az09-._~!$&'()*+,;=:@"},
        {"/a b", "/a%20b"},
        {"/100%", "/100%25"},
        {"/?#[]", "/%3F%23%5B%5D"},
        {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {std::string("/\0\x01\x7f", 4), "/%00%01%7F"},
        {"/\xc3\xa9", "/%C3%A9"},
    };
    for (const auto& [path, escaped] : cases) {
        EXPECT_EQ(http::escape_path(path), escaped) << path;
        // Decoding has to restore the very bytes, which also shows that a literal "%" was encoded.
        EXPECT_EQ(http::percent_decode(escaped), path) << path;
    }
}

// Every string of up to `length` characters drawn from `alphabet`, the empty one first.
std::vector<std::string> strings_over(std::string_view alphabet, std::size_t length) {
    std::vector<std::string> all{""};
    // [start, end) marks the strings of the latest length, and each pass appends every character
    // to each of them. Over "ab" with length 2 the list grows from "" to a, b and then aa, ab, ba,
    // bb. The bounds are moved only after the pass, so strings added during it are not extended
    // too early.
    for (std::size_t start = 0, end = 1, n = 0; n < length; ++n) {
        for (std::size_t i = start; i < end; ++i) {
            for (char c : alphabet) {
                all.push_back(all[i] + c);
            }
        }
        start = end;
        end = all.size();
    }
    return all;
}

TEST(Target, IsCleanPathAgreesWithCleanPath) {
    // Three characters up to length 8 make 9841 strings, including those that do not start with
    // "/".
    for (const std::string& path : strings_over("/.a", 8)) {
        EXPECT_EQ(is_clean_path(path), clean_path(path) == path) << path;
    }
    for (std::string_view path : {"/", "/a", "/a/", "/.a", "/a.", "/..a", "/a/...", "/.../"}) {
        EXPECT_TRUE(is_clean_path(path)) << path;
    }
    for (std::string_view path : {"", "a", "//", "/./", "/.", "/..", "/a/..", "/a//b", "/a/./"}) {
        EXPECT_FALSE(is_clean_path(path)) << path;
    }
}

// An origin-form target is split at its first "?" and its path percent-decoded, whichever way
// parse_target takes: the one-pass way for a target with no "%", "?" or "#", the general one
// for any other.
TEST(Target, OriginFormTakesTheSameAnswerEitherWay) {
    // "%", "4" and "1" are separate letters of the alphabet, so both whole escapes ("/%41" is
    // "/A") and cut ones ("/%4") turn up among the 4681 strings.
    for (const std::string& rest : strings_over("/.a%41?#", 4)) {
        const std::string target = "/" + rest;
        // Stays empty when the target holds "#", and becomes empty when the path does not decode;
        // either way parse_target must reject.
        std::optional<std::string> path;
        std::string query;
        if (target.find('#') == std::string::npos) {
            const std::size_t q = target.find('?');
            // With no "?", q is npos and substr takes the whole target. Splitting comes before
            // decoding, so the query is never decoded and "/?%" is accepted with the query "%".
            path = http::percent_decode(std::string_view(target).substr(0, q));
            if (q != std::string::npos) {
                query = target.substr(q + 1);
            }
        }
        auto t = parse_target(target, false);
        ASSERT_EQ(t.has_value(), path.has_value()) << target;
        if (t) {
            EXPECT_EQ(t->form, Target::Form::origin) << target;
            EXPECT_EQ(t->path, *path) << target;
            EXPECT_EQ(t->query, query) << target;
        }
    }
}

// The old two-step definition: a reg-name up to the first ":", then ":" and digits.
bool reference_host_port(std::string_view text) {
    const std::size_t colon = text.find(':');
    // Without a colon this is the whole text. An empty host passes, as the loop then has nothing
    // to refuse.
    const std::string_view host = text.substr(0, colon);
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '%') {
            // Both digits must lie inside the host: in "%41" i + 2 is 2 of 3 and fits, in "a%4" it
            // is 3 of 3 and fails. The bound is tested first, so hex_value never reads past the
            // end.
            if (i + 2 >= host.size() || http::hex_value(host[i + 1]) < 0 ||
                http::hex_value(host[i + 2]) < 0) {
                return false;
            }
            i += 2;
        } else if (!http::is_unreserved(host[i]) && !http::is_sub_delim(host[i])) {
            return false;
        }
    }
    if (colon == std::string_view::npos) {
        return true;
    }
    // An empty port passes, and a second colon fails because it is no digit.
    for (char c : text.substr(colon + 1)) {
        if (!http::is_digit(c)) {
            return false;
        }
    }
    return true;
}

TEST(Target, HostAndPortAgreesWithTheTwoStepDefinition) {
    // The alphabet leaves out "[", because the reference knows no IP literals and would refuse
    // them all. "g" is a valid host character but no hex digit. Length 6 gives 299593 strings.
    for (const std::string& text : strings_over("a1:%4g@.", 6)) {
        EXPECT_EQ(http::is_host_port(text), reference_host_port(text)) << text;
    }
    // Longer texts and bytes outside the alphabet above, with IP literals followed by a port, for
    // which the reference gives no usable answer.
    const std::vector<std::pair<std::string, bool>> cases = {
        {":", true},
        {":80", true},
        {"a%41b", true},
        {"%41:80", true},
        {"a%4:1", false},
        {"a%:41", false},
        {"a::1", false},
        {"a:1a", false},
        {"a%", false},
        {"%41%", false},
        {"[::1]:", true},
        {"[::1]:x", false},
        {"127.0.0.1:9947", true},
        {"a\x7f", false},
        {std::string("a\0", 2), false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(http::is_host_port(text), valid) << text;
    }
}

} // namespace
