#include "text/utf8.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

TEST(Utf8, ValidExactlyWhenTheJsonReaderAcceptsTheText) {
    struct row {
        const char* what;
        std::string text;
        bool valid;
    } rows[] = {
        {"empty", "", true},
        {"ASCII", "plain text 123", true},
        {"two bytes", "caf\xC3\xA9", true},
        {"three bytes", "\xE2\x82\xAC", true},
        {"four bytes", "\xF0\x9F\x98\x80", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"Latin-1 letter", "caf\xE9", false},
        {"Latin-1 between UTF-8", "\xC3\xA9\xE9\xC3\xA9", false},
        {"stray continuation byte", "a\x80z", false},
        {"byte FF", "\xFF", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte form", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
        {"character cut at the end", "ab\xE2\x82", false},
        {"lead byte then ASCII", "\xC3z", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(utf8::is_valid(r.text), r.valid) << r.what;
        // A text the validator passes must never fail the JSON reader on its
        // encoding, and the reverse.
        const auto parsed = nlohmann::json::parse("\"" + r.text + "\"", nullptr, false);
        EXPECT_EQ(!parsed.is_discarded(), r.valid) << r.what;
    }
}

TEST(Utf8, Latin1BytesBecomeTheirCharacters) {
    struct row {
        std::string in, out;
    } rows[] = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xE9", "caf\xC3\xA9"},
        {"\x80\xA0\xFF", "\xC2\x80\xC2\xA0\xC3\xBF"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(utf8::from_latin1(r.in), r.out) << r.in;
        EXPECT_TRUE(utf8::is_valid(utf8::from_latin1(r.in))) << r.in;
    }
}

TEST(Utf8, OnlyTextsThatAreNotUtf8AreReadAsLatin1) {
    EXPECT_EQ(utf8::from_utf8_or_latin1("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(utf8::from_utf8_or_latin1("caf\xE9"), "caf\xC3\xA9");
    // One stray byte makes the whole text Latin-1, UTF-8 pairs included: each
    // byte keeps a character of its own, none is lost.
    EXPECT_EQ(utf8::from_utf8_or_latin1("\xC3\xA9 \xE9"), "\xC3\x83\xC2\xA9 \xC3\xA9");
}

TEST(Utf8, CutsEndBetweenCharacters) {
    const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
    struct row {
        const char* what;
        std::string text;
        std::size_t width;
        std::string expected;
    } rows[] = {
        {"short text stays", "abc", 5, "abc"},
        {"exact width stays", "ab" + e_acute, 4, "ab" + e_acute},
        {"ASCII cut at the width", "abcdef", 4, "abcd"},
        {"cut before a two-byte character", "abc" + e_acute, 4, "abc"},
        {"cut after a whole two-byte character", "ab" + e_acute + "z", 4, "ab" + e_acute},
        {"three-byte character, one byte in", "abc" + euro, 4, "abc"},
        {"three-byte character, two bytes in", "ab" + euro, 4, "ab"},
        {"four-byte character, three bytes in", "a" + smile, 4, "a"},
        {"four-byte character, one byte in", "abc" + smile, 4, "abc"},
        {"zero width", e_acute, 0, ""},
        {"stray continuation bytes are cut where they are", "ab\x80\x80\x80\x80\x80", 4, "ab\x80\x80"},
        {"a whole character before a stray byte stays", e_acute + "\x80" + "z", 2, e_acute},
    };
    for (const auto& r : rows) EXPECT_EQ(utf8::cut(r.text, r.width), r.expected) << r.what;
}

}  // namespace
