/*
 * Exercises the available catalogue: save_available writes an index file, available.csv, plus a
 * JSON record file for each listed package, and the readers (load_available, load_one_package,
 * get_package_id, get_package_names and the count functions) read them back. Each test starts from
 * the database_test fixture. It writes through the public functions or plants raw files with
 * write, then checks exact bytes, folder contents or returned values. The cases cover index order
 * and the pruning of record files whose package left the catalogue unless it is installed. They
 * also cover negative ids, damaged lines, bare line feeds, and saves that fail under a
 * file_size_limit without disturbing what was on disk.
 */
#include <sys/stat.h>

#include <set>

#include "config/futil.h"
#include "packages/local_database.h"
#include "packages/local_database_test_support.h"

namespace local_database {
namespace {

using local_database_testing::database_test;
using local_database_testing::file_size_limit;
using local_database_testing::make_package;

using available_list = database_test;

TEST_F(available_list, writes_index_and_record_files_to_the_byte) {
    auto full = make_package(7, 2023, 5, 9, "1.2.0", "mylib");
    full.description = "A library";
    full.license = 3;
    full.tags = std::vector<std::string>{"math"};  // the file carries it padded to 40
    full.depends = std::vector<std::int32_t>{123};
    ASSERT_TRUE(save_available({full, make_package(123, 2024, 12, 31, "2.0"),
                                make_package(1234, 2024, 1, 2, "0.1-beta")}));

    // Index lines pad the id to three columns and the month and day to two, then a blank and the
    // version, ended by CR LF. Id 1234 needs four columns and simply overflows, so its line is one
    // character longer than the others.
    EXPECT_EQ(read(data_dir() / "available.csv"),
              "  7,2023, 5, 9, 1.2.0\r\n"
              "123,2024,12,31, 2.0\r\n"
              "1234,2024, 1, 2, 0.1-beta\r\n");
    // The record is a single line: a leading blank, the JSON object with its keys in a fixed
    // order, then CR LF. The date is a three-element array, and the one tag keeps its blank
    // padding.
    EXPECT_EQ(read(data_dir() / "7.json"),
              " {\"name\":\"mylib\",\"description\":\"A library\",\"version\":\"1.2.0\",\"homepage\":\"\","
              "\"url\":\"\",\"_id\":7,\"date\":[2023,5,9],\"license\":3,"
              "\"tags\":[\"math                                    \"],\"dependencies\":[123]}\r\n");
    // Packages carrying only the make_package fields still get a record file each.
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "123.json"));
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "1234.json"));
}

// load_available follows index order, not id order: 9 comes before 2 because it was listed first.
// Full equality also shows that the platforms and an empty conflicts list come back as they were
// saved.
TEST_F(available_list, loads_full_records_in_index_order) {
    auto a = make_package(9, 2023, 1, 1, "1.0", "zeta");
    a.platforms = std::vector<std::string>{"x64"};
    a.conflicts = std::vector<std::int32_t>{};
    const auto b = make_package(2, 2022, 6, 30, "2.0", "alpha");
    ASSERT_TRUE(save_available({a, b}));

    const auto loaded = load_available();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0], a);
    EXPECT_EQ(loaded[1], b);
    EXPECT_EQ(load_one_package(2), b);
    EXPECT_EQ(get_available_count(), 2);

    // The bare form holds only the id, date and version. An id absent from the index, such as 77
    // here, gives id -1.
    const auto bare = load_one_available_bare_package(2);
    EXPECT_EQ(bare.id, 2);
    EXPECT_EQ(bare.date, (std::array<std::int32_t, 3>{2022, 6, 30}));
    EXPECT_EQ(bare.version, "2.0");
    EXPECT_EQ(load_one_available_bare_package(77).id, -1);
}

TEST_F(available_list, saving_fewer_records_replaces_the_index_and_deletes_old_record_files) {
    std::vector<package> five;
    for (int id = 1; id <= 5; ++id) five.push_back(make_package(id, 2023, 1, id, "1.0"));
    ASSERT_TRUE(save_available(five));
    ASSERT_EQ(get_available_count(), 5);

    // Ids 2 and 4 leave the catalogue, so the index shrinks to three lines in the given order and
    // their record files go.
    ASSERT_TRUE(save_available({five[0], five[2], five[4]}));
    EXPECT_EQ(get_file_line_count((data_dir() / "available.csv").string()), 3);
    EXPECT_EQ(get_available_count(), 3);
    EXPECT_EQ(ids_of_index(), (std::vector<std::int32_t>{1, 3, 5}));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "2.json"));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "4.json"));
}

TEST_F(available_list, a_refresh_deletes_only_record_files_of_packages_that_left_and_are_not_installed) {
    std::vector<package> five;
    for (int id = 1; id <= 5; ++id) five.push_back(make_package(id, 2023, 1, id, "1.0"));
    ASSERT_TRUE(save_available(five));
    // Package 4 is installed, so its record file is expected to outlive its removal from the
    // catalogue.
    ASSERT_TRUE(mark_installed(five[3]));  // 4 is installed
    ASSERT_TRUE(save_installed_files_for_package(4, {"/somewhere/x"}));
    // Files that share the folder and are not record files, or not in the form
    // this client writes them.
    const char* others[] = {"journal.json", "notes.json", "007.json", "12a.json", "+8.json",
                            "9.json.tmp.abc123", "99999999999.json", "flags.dat"};
    // None of these names is a plain-digit, non-negative id plus .json: there is a leading zero, a
    // sign, letters, a temporary suffix and an id beyond int32. The pruning is expected to leave
    // them all.
    for (const char* name : others) write(data_dir() / name, "x");
    // This file, by contrast, is expected to be pruned: it is missing from the expected set below.
    write(data_dir() / "-1.json", " {}\r\n");  // left by a client that listed negative ids

    // A save that fails deletes nothing: the old index still names its records.
    {
        auto big = make_package(9, 2024, 1, 1, "2.0");
        // A 300-character description makes this record larger than the 200-byte limit, so the
        // save is expected to fail.
        big.description = std::string(300, 'd');
        file_size_limit limit(200);
        EXPECT_FALSE(save_available({big}));
    }
    // The old index and every old record still load as before, so no deletion ran.
    EXPECT_EQ(load_available(), five);

    // Only 2.json goes now; 4.json stays because package 4 is in installed.csv.
    ASSERT_TRUE(save_available({five[0], five[2], five[4]}));

    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir()))
        names.insert(entry.path().filename().string());
    // installed.csv and the files folder come from mark_installed and from the files list written
    // above.
    std::set<std::string> expected = {"1.json", "3.json", "5.json", "4.json", "available.csv", "installed.csv",
                                      "files"};
    for (const char* name : others) expected.insert(name);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(load_one_package(4), five[3]);  // the installed package's record reads as before
    EXPECT_EQ(get_installed_files_for_package(4), std::vector<std::string>{"/somewhere/x"});

    // An empty catalogue keeps only the installed package's record.
    ASSERT_TRUE(save_available({}));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "1.json"));
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "4.json"));
}

TEST_F(available_list, records_with_a_negative_id_are_left_out) {
    // The installed registry reads -1 as its removed marker: a package listed
    // under a negative id could be extracted but never registered.
    ASSERT_TRUE(save_available({make_package(-1, 2024, 1, 1, "1.0", "minus-one"), make_package(3, 2024, 1, 1, "1.0"),
                                make_package(-7, 2024, 1, 1, "1.0", "minus-seven"), make_package(0, 2024, 1, 1, "1.0")}));
    // Only -1 and -7 are dropped; id 0 is kept, and the survivors keep their given order.
    EXPECT_EQ(ids_of_index(), (std::vector<std::int32_t>{3, 0}));
    EXPECT_EQ(read(data_dir() / "available.csv"), "  3,2024, 1, 1, 1.0\r\n  0,2024, 1, 1, 1.0\r\n");
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "-1.json"));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "-7.json"));
    // Names found only in dropped records are unknown to get_package_id, which goes through the
    // index.
    EXPECT_EQ(get_package_id("minus-one"), -1);
    EXPECT_EQ(get_package_id("minus-seven"), -1);
}

TEST_F(available_list, saving_an_empty_list_leaves_an_empty_index) {
    ASSERT_TRUE(save_available({make_package(1, 2023, 1, 1, "1.0")}));
    ASSERT_TRUE(save_available({}));
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "available.csv"));
    // Unlike the installed registry, which deletes its file when empty, an empty catalogue leaves
    // a zero-length index file.
    EXPECT_EQ(read(data_dir() / "available.csv"), "");
    EXPECT_EQ(get_available_count(), 0);
    EXPECT_TRUE(load_available().empty());
}

TEST_F(available_list, no_list_means_empty_answers) {
    EXPECT_EQ(get_available_count(), 0);
    EXPECT_EQ(get_indexed_count("available"), 0);
    // -1 for a missing file tells "no list" apart from an empty file, which counts 0.
    EXPECT_EQ(get_file_line_count((data_dir() / "available.csv").string()), -1);
    EXPECT_TRUE(load_available().empty());
    EXPECT_EQ(get_package_id("anything"), -1);
    EXPECT_EQ(load_one_available_bare_package(1).id, -1);

    // A record file that is missing gives a record without members.
    const package missing = load_one_package(42);
    EXPECT_FALSE(missing.name.has_value());
    // A record without a name still takes its slot, as an empty string.
    EXPECT_EQ(get_package_names({42}), (std::vector<std::string>{""}));
}

TEST_F(available_list, counts_lines_of_any_file) {
    struct {
        const char* text;
        std::int32_t lines;
    } cases[] = {{"", 0}, {"a\r\n", 1}, {"a\r\nb", 2}, {"\n\n\n", 3}, {"a\nb\n", 2}};
    const auto path = base_dir() / "count.txt";
    for (const auto& c : cases) {
        write(path, c.text);
        EXPECT_EQ(get_file_line_count(path.string()), c.lines) << c.text;
        // Trailing blanks of the path are not part of it.
        EXPECT_EQ(get_file_line_count(path.string() + "  "), c.lines) << c.text;
    }
}

TEST_F(available_list, finds_ids_by_name_without_regard_to_case_or_trailing_blanks) {
    ASSERT_TRUE(save_available({make_package(4, 2023, 1, 1, "1", "other"),
                                make_package(8, 2023, 1, 1, "1", "mylib"),
                                make_package(6, 2023, 1, 1, "1", "MyLib")}));
    struct {
        const char* name;
        std::int32_t id;
    } cases[] = {
        {"MYLIB", 8},      // the first of two equal names wins
        {"mylib   ", 8},
        {"other", 4},
        {"", -1},
        {"   ", -1},
        {"mylibx", -1},
        {"myli", -1},
    };
    // Only whole names match: a prefix or a longer name finds nothing, and empty or blank input
    // gives -1.
    for (const auto& c : cases) EXPECT_EQ(get_package_id(c.name), c.id) << c.name;
}

TEST_F(available_list, names_ids_in_the_order_asked) {
    ASSERT_TRUE(save_available({make_package(1, 2023, 1, 1, "1", "one"),
                                make_package(2, 2023, 1, 1, "1", "two"),
                                make_package(3, 2023, 1, 1, "1", "three")}));
    // The output follows the ids asked, one entry each: duplicates repeat, and the unknown id 99
    // gives an empty string.
    EXPECT_EQ(get_package_names({3, 1, 99, 3}), (std::vector<std::string>{"three", "one", "", "three"}));
    EXPECT_TRUE(get_package_names({}).empty());
}

TEST_F(available_list, readers_skip_damaged_index_lines_and_accept_bare_line_feeds) {
    ASSERT_TRUE(save_available({make_package(1, 2023, 1, 1, "1.0", "first"),
                                make_package(2, 2023, 2, 2, "2.0", "second")}));
    // The index is replaced by hand with LF endings, a line with no fields and a line whose month
    // is x. Both bad lines are skipped whole, so id 9 never appears.
    write(data_dir() / "available.csv",
          "  1,2023, 1, 1, 1.0\n"
          "this line is damaged\n"
          "  9,2023, x, 1, 9.0\n"
          "  2,2023, 2, 2, 2.0\n");
    EXPECT_EQ(get_available_count(), 2);
    EXPECT_EQ(ids_of_index(), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(load_available().size(), 2u);
    EXPECT_EQ(get_package_id("second"), 2);
    EXPECT_EQ(load_one_available_bare_package(2).version, "2.0");
    EXPECT_EQ(load_one_available_bare_package(9).id, -1);
}

TEST_F(available_list, record_files_with_bare_line_feeds_are_read) {
    // A record spread over several LF-ended lines is still parsed.
    write(data_dir() / "5.json", " {\n  \"name\": \"lf\",\n  \"_id\": 5\n}\n");
    EXPECT_EQ(package_info::text_of(load_one_package(5).name), "lf");
}

TEST_F(available_list, a_failed_save_leaves_the_previous_list_whole) {
    std::vector<package> old_list;
    for (int id = 1; id <= 3; ++id) old_list.push_back(make_package(id, 2023, 1, id, "1.0"));
    ASSERT_TRUE(save_available(old_list));
    const std::string old_index = read(data_dir() / "available.csv");
    const std::string old_record = read(data_dir() / "1.json");

    std::vector<package> new_list;
    for (int id = 1; id <= 40; ++id) {
        auto p = make_package(id, 2024, 6, 1, "2.0");
        p.description = std::string(300, 'd');  // each record file outgrows the limit
        new_list.push_back(p);
    }
    {
        file_size_limit limit(200);
        // Forty records, each over the 200-byte limit, make the save fail.
        EXPECT_FALSE(save_available(new_list));
    }
    // The index and record 1, whose new content would differ, are both byte for byte as before.
    EXPECT_EQ(read(data_dir() / "available.csv"), old_index);
    EXPECT_EQ(read(data_dir() / "1.json"), old_record);
    EXPECT_EQ(load_available(), old_list);
}

TEST_F(available_list, a_failed_index_write_keeps_the_old_index) {
    std::vector<package> many;
    for (int id = 1; id <= 20; ++id) many.push_back(make_package(id, 2024, 1, 1, "1.0"));
    ASSERT_TRUE(save_available(many));
    ASSERT_TRUE(save_available({many[0]}));
    const std::string old_index = read(data_dir() / "available.csv");

    // The record files are on disk unchanged; only the long index is written,
    // and it fails.
    {
        // Each index line is 21 bytes, e.g. "  1,2024, 1, 1, 1.0\r\n". The 20-line index is
        // therefore 420 bytes, over the limit of 100, while the old one-line index is 21.
        file_size_limit limit(100);
        EXPECT_FALSE(save_available(many));
    }
    EXPECT_EQ(read(data_dir() / "available.csv"), old_index);
    EXPECT_EQ(get_available_count(), 1);
}

TEST_F(available_list, unchanged_record_files_are_not_rewritten) {
    const auto p = make_package(3, 2023, 1, 1, "1.0");
    ASSERT_TRUE(save_available({p}));
    struct stat before {};
    // An unchanged st_ino is taken as evidence that saving identical content left 3.json in place
    // rather than replacing it.
    ASSERT_EQ(stat((data_dir() / "3.json").c_str(), &before), 0);
    ASSERT_TRUE(save_available({p}));
    struct stat after {};
    ASSERT_EQ(stat((data_dir() / "3.json").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    auto changed = p;
    changed.version = "1.1";
    // A changed version is written and reads back.
    ASSERT_TRUE(save_available({changed}));
    EXPECT_EQ(load_one_package(3), changed);
}

}  // namespace
}  // namespace local_database
