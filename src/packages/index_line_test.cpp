#include "packages/index_line.h"

#include <gtest/gtest.h>

namespace local_database {
namespace {

using package_info::bare_package;

bare_package bare(std::int32_t id, std::int32_t y, std::int32_t m, std::int32_t d, std::string version) {
    bare_package p;
    p.id = id;
    p.date = {y, m, d};
    p.version = std::move(version);
    return p;
}

TEST(index_line, writes_fixed_columns_and_widens_numbers_that_do_not_fit) {
    struct {
        bare_package in;
        const char* line;
    } cases[] = {
        {bare(7, 2023, 5, 9, "1.2.0"), "  7,2023, 5, 9, 1.2.0"},
        {bare(123, 2024, 12, 31, "2.0"), "123,2024,12,31, 2.0"},
        {bare(-5, 0, 0, 0, ""), " -5,   0, 0, 0, "},
        // Too wide for their columns: as many columns as needed.
        {bare(1234, 12345, 100, -10, "x"), "1234,12345,100,-10, x"},
        {bare(123456, 2024, 1, 1, "v"), "123456,2024, 1, 1, v"},
        // The full stored version, trailing blanks included.
        {bare(1, 2024, 1, 1, "1.0  "), "  1,2024, 1, 1, 1.0  "},
    };
    for (const auto& c : cases) EXPECT_EQ(format_index_line(c.in), c.line);

    bare_package unset = bare(1, 2024, 1, 1, "");
    unset.version.reset();
    EXPECT_EQ(format_index_line(unset), "  1,2024, 1, 1, ");
}

TEST(index_line, a_line_end_inside_a_version_cannot_start_a_second_entry) {
    const std::string line = format_index_line(bare(7, 2023, 5, 9, "1.0\r\n999,2099, 1, 1, evil"));
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(parse_index_text(line + "\r\n").size(), 1u);
}

TEST(index_line, reads_what_it_writes) {
    const std::string v70(70, 'v');
    struct {
        bare_package written;
        std::string version_read;  // the version that comes back
    } cases[] = {
        {bare(7, 2023, 5, 9, "1.2.0"), "1.2.0"},
        {bare(1234, 12345, 123, -5, "wide"), "wide"},
        {bare(-99, -999, -9, 99, "negatives"), "negatives"},
        {bare(42, 2024, 2, 29, v70), v70.substr(0, 64)},      // 16 columns + 64 = 80
        {bare(3, 2024, 1, 1, "1,2,beta"), "beta"},              // split at the last comma
        {bare(3, 2024, 1, 1, "   "), ""},                       // only blanks after the comma
        {bare(3, 2024, 1, 1, "two words "), "two words"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(format_index_line(c.written));
        const auto read = parse_available_line(format_index_line(c.written));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->id, c.written.id);
        EXPECT_EQ(read->date, c.written.date);
        EXPECT_EQ(read->version, c.version_read);
    }
}

TEST(index_line, parses_free_form_numbers_before_the_last_comma) {
    struct {
        const char* line;
        bare_package expected;
    } cases[] = {
        {"123,2024,12,31, 2.0", bare(123, 2024, 12, 31, "2.0")},
        {"  7,2023, 5, 9, 1.2.0", bare(7, 2023, 5, 9, "1.2.0")},
        {"7 2023 5 9, 1.0", bare(7, 2023, 5, 9, "1.0")},           // blanks separate values too
        {" 7 , 2023 ,5,9 ,1.0", bare(7, 2023, 5, 9, "1.0")},       // blanks around commas
        {"+7,2023,5,9,1.0", bare(7, 2023, 5, 9, "1.0")},
        {"7,2023,5,9,10,11, 1.0", bare(7, 2023, 5, 9, "1.0")},    // values after the fourth ignored
        {"7,2023,5,9,x, 1.0", bare(7, 2023, 5, 9, "1.0")},        // ... even when not numbers
        {"7,2023,5,9,", bare(7, 2023, 5, 9, "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto read = parse_available_line(c.line);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->id, c.expected.id);
        EXPECT_EQ(read->date, c.expected.date);
        EXPECT_EQ(read->version, c.expected.version);
    }
}

TEST(index_line, reads_only_the_first_80_characters) {
    const std::string line = "  7,2023, 5, 9, " + std::string(64, 'a') + ",tail";
    const auto read = parse_available_line(line);
    ASSERT_TRUE(read.has_value());
    // The comma after column 80 is not seen: the version is the 64 a's.
    EXPECT_EQ(read->version, std::string(64, 'a'));

    // A line whose only comma lies beyond column 80 is damaged.
    EXPECT_FALSE(parse_available_line(std::string(85, ' ') + "1,2,3,4, v").has_value());
}

TEST(index_line, damaged_lines_are_refused) {
    const char* damaged[] = {
        "",
        "   ",
        "7 2023 5 9 no comma",
        "7,2023,5, 1.0",               // three numbers
        "7,2023,x,9, 1.0",             // not a number
        "7,20.5,5,9, 1.0",
        "7,,5,9, 1.0",                 // empty value
        ",7,2023,5,9, 1.0",
        "9999999999,2023,5,9, 1.0",    // does not fit 32 bits
        "+-7,2023,5,9, 1.0",
        "- 7,2023,5,9, 1.0",
    };
    for (const char* line : damaged) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(parse_available_line(line).has_value());
    }
}

TEST(index_line, splits_and_counts_lines_with_either_line_end) {
    struct {
        const char* text;
        std::vector<std::string_view> lines;
    } cases[] = {
        {"", {}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb", {"a", "b"}},        // last line without a line end counts
        {"\r\n\r\n", {"", ""}},         // empty lines count
        {"a\rb\n", {"a\rb"}},           // a lone CR is not a line end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_lines(c.text), c.lines);
        EXPECT_EQ(count_lines(c.text), c.lines.size());
    }
}

TEST(index_line, index_text_skips_damaged_lines_and_keeps_order) {
    const auto entries = parse_index_text("  3,2023, 1, 1, a\r\ngarbage\r\n\r\n  1,2022, 2, 2, b\n  2,2021,3,3, c");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].id, 3);
    EXPECT_EQ(entries[1].id, 1);
    EXPECT_EQ(entries[2].id, 2);
    EXPECT_EQ(entries[2].version, "c");

    EXPECT_EQ(index_text(entries), "  3,2023, 1, 1, a\r\n  1,2022, 2, 2, b\r\n  2,2021, 3, 3, c\r\n");
}

// Reading only the lines of some ids must give what a full reading gives for
// them: the first undamaged line of each, whatever the lines around it hold.
TEST(index_line, the_entries_of_some_ids_are_those_a_full_reading_gives) {
    const std::string long_id = std::string(90, '7') + ",2020,1,1, x";
    const std::vector<std::string> texts = {
        "  3,2023, 1, 1, a\r\n  5,2024, 2, 2, b\r\n  3,2025, 1, 1, later\r\n",
        // The first line of 3 is damaged: the next one counts.
        "  3,2023, x, 1, a\r\n  3,2024, 1, 1, good\r\n",
        "  3,2023\r\n  3 2024 1 1, blanks\r\n",
        " +3,2023, 1, 1, plus\r\n",
        "3,2023,1,1,\n5 ,2020,1,1, spaced\n",
        "garbage\r\n,3,2023,1,1, leading comma\r\n\r\n  5,2021,3,3, c",
        long_id + "\r\n  3,2023, 1, 1, after a long line",
        "  3,2023, 1, 1, a,b,c\r\n  5,2023,1,1,2,3, more numbers\r\n",
        "-3,2023,1,1, negative\r\n  3,2023,1,1, positive\r\n",
    };
    // Ids close together, and ids too far apart for a table of them.
    const std::unordered_set<std::int32_t> id_sets[] = {{3, 5, -3, 777}, {3, 5, -2000000000, 2000000000}, {5}};
    for (const auto& ids : id_sets)
        for (const auto& text : texts) {
            std::vector<bare_package> expected;
            std::unordered_set<std::int32_t> seen;
            for (auto& e : parse_index_text(text))
                if (ids.contains(e.id) && seen.insert(e.id).second) expected.push_back(e);
            EXPECT_EQ(parse_index_entries_of(text, ids), expected) << text;
        }
}

}  // namespace
}  // namespace local_database
