#include "http/syntax.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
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

// Each byte outside the set the caller keeps becomes "%XX", appended to what `out` holds.
TEST(Syntax, PercentEncodingKeepsTheCallersSet) {
    const std::string_view text("a b/~%:\0\xff", 9);
    const auto letters = [](char c) { return http::is_alpha(c); };
    const auto everything = [](char) { return true; };
    const auto nothing = [](char) { return false; };
    std::string out = "x";
    http::append_percent_encoded(out, text, http::is_unreserved);
    EXPECT_EQ(out, "xa%20b%2F~%25%3A%00%FF");
    out.clear();
    http::append_percent_encoded(out, text, letters);
    EXPECT_EQ(out, "a%20b%2F%7E%25%3A%00%FF");
    out.clear();
    http::append_percent_encoded(out, text, everything);
    EXPECT_EQ(out, text);
    out.clear();
    http::append_percent_encoded(out, "az", nothing);
    EXPECT_EQ(out, "%61%7A");
}

// Digits only: no sign, no white space, and a value past the type is no number.
TEST(Syntax, DecimalNumbersAreDigitsOnly) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"0", 0},
        {"7", 7},
        {"0042", 42},
        {"000000000000000000000000000001", 1},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-0", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"\t1", std::nullopt},
        {"1\n", std::nullopt},
        {"1a", std::nullopt},
        {"0x1", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {std::string("1\0", 2), std::nullopt},
        {"\xd9\xa1", std::nullopt}, // an Arabic-Indic one
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(http::parse_decimal<std::uint64_t>(text), expected) << text;
    }
    // The type's own range decides what fits.
    EXPECT_EQ(http::parse_decimal<unsigned short>("65535"), 65535u);
    EXPECT_EQ(http::parse_decimal<unsigned short>("065535"), 65535u);
    EXPECT_EQ(http::parse_decimal<unsigned short>("65536"), std::nullopt);
    EXPECT_EQ(http::parse_decimal<std::uint8_t>("255"), 255u);
    EXPECT_EQ(http::parse_decimal<std::uint8_t>("256"), std::nullopt);
}

// is_lowercase_of<name> against iequals over the name in three cases, every change of one of its
// bytes to any other, and lengths one short and one long.
template <http::detail::LowerName name> void expect_lowercase_of_agrees_with_iequals() {
    const std::string lower(name.text, sizeof name.text);
    std::vector<std::string> texts{lower, lower.substr(1), lower + "x", lower + "-"};
    std::string upper = lower;
    std::string mixed = lower;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        upper[i] = lower[i] >= 'a' && lower[i] <= 'z' ? static_cast<char>(lower[i] - 32) : lower[i];
        mixed[i] = i % 2 == 0 ? upper[i] : lower[i];
    }
    texts.push_back(upper);
    texts.push_back(mixed);
    for (std::size_t i = 0; i < lower.size(); ++i) {
        for (int byte = 0; byte < 256; ++byte) {
            std::string changed = mixed;
            changed[i] = static_cast<char>(byte);
            texts.push_back(changed);
        }
    }
    for (const std::string& text : texts) {
        EXPECT_EQ(http::is_lowercase_of<name>(text), http::iequals(text, lower))
            << lower << " against " << text;
    }
}

// Names of every word count the comparison takes: one word and two overlapping, one 8-byte word,
// several and an overlapping last; "-" stands where a CR would be a letter away under 0x20.
TEST(Syntax, LowercaseOfIsIequalsForEveryNameItIsGiven) {
    expect_lowercase_of_agrees_with_iequals<"host">();
    expect_lowercase_of_agrees_with_iequals<"close">();
    expect_lowercase_of_agrees_with_iequals<"if-match">();
    expect_lowercase_of_agrees_with_iequals<"keep-alive">();
    expect_lowercase_of_agrees_with_iequals<"content-length">();
    expect_lowercase_of_agrees_with_iequals<"proxy-connection">();
    expect_lowercase_of_agrees_with_iequals<"if-unmodified-since">();
}

} // namespace
