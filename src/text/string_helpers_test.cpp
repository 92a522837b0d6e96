#include "text/string_helpers.h"

#include <gtest/gtest.h>

using namespace string_helpers;

namespace {
// A fit test that accepts pieces of up to `width` characters, trailing blanks
// not counted.
auto fits_within(std::size_t width) {
    return [width](std::string_view piece) { return trimmed_length(piece) <= width; };
}
}  // namespace

TEST(Wrap, BreaksAtBlanksAndForcesBreaksInLongWords) {
    struct row {
        const char* what;
        std::string input;
        std::size_t width;
        std::string expected;
    } rows[] = {
        {"two per line", "aaa bbb ccc ddd", 10, "aaa bbb\nccc ddd"},
        {"one per line", "aaa bbb ccc ddd", 5, "aaa\nbbb\nccc\nddd"},
        {"fitting lines stay", "short\nlines\nfit", 10, "short\nlines\nfit"},
        {"empty stays", "", 5, ""},
        {"one char stays", "x", 0, "x"},
        {"word of 100 in 50", std::string(100, 'w'), 50,
         std::string(72, 'w') + "\n" + std::string(28, 'w')},
    };
    for (auto& r : rows) {
        std::string s = r.input;
        wrap(s, fits_within(r.width));
        EXPECT_EQ(s, r.expected) << r.what;
    }
}

TEST(Wrap, ForcedBreakBeyondTheEndPadsWithBlanks) {
    // Nothing fits: the first break is forced at 72, past the end of "abc".
    std::string s = "abc";
    wrap(s, [](std::string_view) { return false; });
    EXPECT_EQ(s.size(), 73u);
    EXPECT_EQ(s.substr(0, 3), "abc");
    EXPECT_EQ(s[72], '\n');
}

TEST(MultilineHeight, SumsOneHeightPerLine) {
    auto sixteen = [](std::string_view) { return 16; };
    auto by_length = [](std::string_view line) { return 10 + static_cast<int>(line.size()); };
    EXPECT_EQ(multiline_height("a\nb", sixteen), 32);
    EXPECT_EQ(multiline_height("a\n", by_length), 11 + 10);  // the empty last line counts
    EXPECT_EQ(multiline_height("abc   ", by_length), 13);    // trimmed
}

TEST(ConcatArray, JoinsTrimmedElements) {
    std::vector<std::string> names = {fixed_width("alpha", 40), fixed_width("beta", 40)};
    EXPECT_EQ(concat_array(names), "alpha, beta");
    EXPECT_EQ(concat_array(names, "\n"), "alpha\nbeta");
    EXPECT_EQ(concat_array({}), "");
    EXPECT_EQ(concat_array({fixed_width("solo", 40)}), "solo");
}

TEST(ArrayToString, CopiesAndPads) {
    EXPECT_EQ(array_to_string({'a', 'b'}, 4), "ab  ");
    EXPECT_EQ(array_to_string({'a', 'b', 'c'}, 2), "ab");
}

TEST(CompareStringsInsensitive, Table) {
    struct row { const char* one; const char* two; bool equal; } rows[] = {
        {"Abc", "aBC", true}, {"abc", "abd", false}, {"", "", false},
        {"abc ", "abc", true}, {" abc", "abc", false}, {"\xC9t\xE9", "\xE9t\xE9", false},
        {"a_b", "A_B", true},
    };
    for (auto& r : rows) EXPECT_EQ(compare_strings_insensitive(r.one, r.two), r.equal) << r.one << "|" << r.two;
}

TEST(ToLower, OnlyAsciiCapitals) {
    std::string s = "MiXeD 123";
    string_helpers::tolower(s);
    EXPECT_EQ(s, "mixed 123");
    std::string accented = "\xC9Z";
    string_helpers::tolower(accented);
    EXPECT_EQ(accented, "\xC9z");
}
