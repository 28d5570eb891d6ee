/*
 * Checks that a response keeps its header fields as an ordered list with one entry per name,
 * whatever the case of the letters, that an error produces a complete plain-text answer, and that
 * a request reports the fields it was sent and no others. fields_of flattens a response's list
 * into one string, so a single comparison covers names, values and order. Several steps reuse one
 * object after a field is replaced or erased or the response is reset, where remains of an earlier
 * value would show.
 */
#include "http/message.hpp"

#include <gtest/gtest.h>

namespace {

// Every field ends in ";", so an empty value still shows, as in "x-name=;", and a response without
// fields gives an empty string.
std::string fields_of(const http::Response& res) {
    std::string out;
    for (const auto& [name, value] : res.fields()) {
        out += std::string(name) + "=" + value + ";";
    }
    return out;
}

TEST(Response, FieldsAreSetOnceAndErasedInPlace) {
    http::Response res;
    res.set("Content-Type", "a");
    res.set("Last-Modified", "b");
    res.set("Accept-Ranges", "c");
    res.set("content-type", "d"); // the same field, whatever its case
    // Setting a field again changes its value but keeps its place and the spelling it was first
    // given.
    EXPECT_EQ(fields_of(res), "Content-Type=d;Last-Modified=b;Accept-Ranges=c;");
    res.erase("LAST-MODIFIED");
    // This field was never set: erasing it must change nothing.
    res.erase("Etag");
    EXPECT_EQ(fields_of(res), "Content-Type=d;Accept-Ranges=c;");
    res.set("X", "e");
    EXPECT_EQ(fields_of(res), "Content-Type=d;Accept-Ranges=c;X=e;");
    // Dropping the fields is not enough for the object to carry another answer: status, keep_alive
    // and body go back to their defaults too.
    res.reset();
    EXPECT_EQ(fields_of(res), "");
    EXPECT_EQ(res.status, 200u);
    EXPECT_TRUE(res.keep_alive);
    EXPECT_EQ(res.body.length(), 0u);
}

TEST(ResponseWriter, ErrorIsAPlainTextLine) {
    http::Response res;
    // Set beforehand to show that error replaces the content type instead of adding a second one.
    res.set("Content-Type", "text/html; charset=utf-8");
    http::ResponseWriter(res).error(404, "404 page not found");
    EXPECT_EQ(res.status, 404u);
    EXPECT_EQ(fields_of(res),
              "Content-Type=text/plain; charset=utf-8;X-Content-Type-Options=nosniff;");
    ASSERT_EQ(res.body.pieces().size(), 1u);
    EXPECT_EQ(res.body.text(res.body.pieces()[0]), "404 page not found\n");
}

TEST(Response, SetFindsANameWhateverLiteralSpellsItAndKeepsEveryValue) {
    http::Response res;
    const std::string name = "X-Name"; // not the literal below: found by its letters
    res.set("x-name", "a long value, longer than the next");
    res.set(name, "short");
    EXPECT_EQ(fields_of(res), "x-name=short;");
    res.set("X-NAME", "");
    EXPECT_EQ(fields_of(res), "x-name=;");
    res.set("X-Name", "longer again, past what the slot held");
    EXPECT_EQ(fields_of(res), "x-name=longer again, past what the slot held;");
    // A value that lies in the field it replaces.
    res.set("X-Name", std::string_view(res.fields()[0].second).substr(7, 5));
    // "longer " takes seven characters, so offset 7 and length 5 pick out "again" from the very
    // value being overwritten.
    EXPECT_EQ(fields_of(res), "x-name=again;");
    // Overlapping ones of every short length, moved to the front of their field.
    const std::string text = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
    // text has 46 characters and the furthest slice ends at 3 + 40 = 43, so no slice is cut short.
    for (std::size_t size = 0; size <= 40; ++size) {
        for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
            // The full text is put back every time, because the pass before left the field holding
            // its slice.
            res.set("X-Name", text);
            res.set("X-Name", std::string_view(res.fields()[0].second).substr(from, size));
            EXPECT_EQ(res.fields()[0].second, text.substr(from, size)) << size << " " << from;
        }
    }
    res.set("X-Name", "again");
    // A reused slot takes a new name and value, shorter or longer than its last ones.
    res.set("Other", "1");
    res.reset();
    res.set("Y", "0123456789012345678901234567890123456789");
    res.set("Z", "z");
    res.set("Y", "y");
    EXPECT_EQ(fields_of(res), "Y=y;Z=z;");
}

TEST(Request, HeaderFindsOnlyTheFieldsSent) {
    http::RequestFields fields;
    http::Request r;
    EXPECT_FALSE(r.header(boost::beast::http::field::range));
    r.fields = &fields;
    // finish closes a batch of changes: it is called after the adds or the clear and before a
    // lookup, even when nothing was added.
    fields.finish();
    EXPECT_FALSE(r.header(boost::beast::http::field::range));
    ASSERT_TRUE(fields.add(boost::beast::http::field::range, "bytes=0-1", 100));
    ASSERT_TRUE(fields.add(boost::beast::http::field::if_match, "a", 100));
    ASSERT_TRUE(fields.add(boost::beast::http::field::if_match, "b", 100));
    fields.finish();
    EXPECT_EQ(r.header(boost::beast::http::field::range), "bytes=0-1");
    // A field sent twice is read as one value, joined with ", " in the order of arrival.
    EXPECT_EQ(r.header(boost::beast::http::field::if_match), "a, b");
    EXPECT_FALSE(r.header(boost::beast::http::field::if_none_match));
    fields.clear();
    fields.finish();
    EXPECT_FALSE(r.header(boost::beast::http::field::range));
}

} // namespace
