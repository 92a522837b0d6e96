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

TEST(ShownText, EscapesWhatATerminalWouldObeyAndKeepsPrintableText) {
    struct row {
        const char* what;
        std::string input;
        std::string expected;
    } rows[] = {
        {"plain text", "mathkit 1.2.0", "mathkit 1.2.0"},
        {"printable UTF-8 and backslashes", "caf\xC3\xA9 \xE2\x9C\x93 C:\\pkgs", "caf\xC3\xA9 \xE2\x9C\x93 C:\\pkgs"},
        {"line ends that would start a forged row", "evil\n i forged - 9.9\r", "evil\\n i forged - 9.9\\r"},
        {"tab", "a\tb", "a\\tb"},
        {"clear screen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        {"window title and bell", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"clipboard write (OSC 52)", "\x1b]52;c;ZWNobyBoaQ==\x1b\\", "\\x1b]52;c;ZWNobyBoaQ==\\x1b\\"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"C1 CSI as UTF-8", "\xC2\x9B" "31m", "\\u009b31m"},
        {"C1 next to printable Latin-1 range", "\xC2\x9F\xC2\xA0", "\\u009f\xC2\xA0"},
        {"bytes that are not UTF-8", "\x9B" "31m \xE9t\xE9", "\\x9b31m \\xe9t\\xe9"},
        {"cut multi-byte character at the end", "ok\xE2\x9C", "ok\\xe2\\x9c"},
    };
    for (const auto& r : rows) EXPECT_EQ(shown_text(r.input), r.expected) << r.what;
}

TEST(ShownUrl, DropsTheUserInformationAndTheQuery) {
    struct row {
        const char* what;
        std::string input;
        std::string expected;
    } rows[] = {
        {"plain", "https://packages.example.org/package/index.json", "https://packages.example.org/package/index.json"},
        {"user and password", "http://alice:secret@host/", "http://host/"},
        {"user alone, with a port", "https://alice@host:8443/x/", "https://host:8443/x/"},
        {"@ in the password", "http://alice:p@ss@host/", "http://host/"},
        {"no path", "http://alice:secret@host", "http://host"},
        {"@ in the path stays", "http://host/people/@alice", "http://host/people/@alice"},
        {"query with the account digest", "http://alice:secret@host/a.zip?user=a&pass=b", "http://host/a.zip"},
        {"fragment", "http://host/a#alice:secret@x", "http://host/a"},
        {"no scheme", "alice:secret@host/x", "host/x"},
        {"control characters", "http://host/\x1b[2Jx", "http://host/\\x1b[2Jx"},
    };
    for (const auto& r : rows) EXPECT_EQ(shown_url(r.input), r.expected) << r.what;
}

TEST(ShownText, KeepsOurOwnLineFeedsWhenAsked) {
    EXPECT_EQ(shown_text("Version: 1\nDescription: a\x1b[2Jb\r\n", true), "Version: 1\nDescription: a\\x1b[2Jb\\r\n");
}
