/*
 * Exercises the installed registry and the per-package installed-files lists. Registry cases write
 * through mark_installed, save_installed and remove_from_installed and check installed.csv byte
 * for byte. They cover newest-first order, the dropping of -1 markers on save, deletion of the
 * file when nothing is left, skipping of damaged lines, and a write that fails under
 * file_size_limit leaving the old file whole. Files-list cases check the list layout and
 * whole-line reads. They also check that writes and removals drop the read_pass memo, and that the
 * substring rule picks template files in list order.
 */
#include "packages/local_database.h"
#include "packages/local_database_test_support.h"

namespace local_database {
namespace {

using local_database_testing::database_test;
using local_database_testing::file_size_limit;
using local_database_testing::make_package;

using installed_registry = database_test;

// Needed where the registry's bytes or existence are checked, since an empty registry is deleted
// rather than emptied.
std::filesystem::path registry_path() {
    return std::filesystem::path(config::get_package_data_directory()) / "installed.csv";
}

TEST_F(installed_registry, writes_the_registry_to_the_byte_newest_first) {
    ASSERT_TRUE(mark_installed(make_package(5, 2023, 5, 9, "1.2.0")));
    ASSERT_TRUE(mark_installed(make_package(9, 2024, 12, 31, "2.0")));
    ASSERT_TRUE(mark_installed(make_package(3, 2022, 1, 15, "0.9 beta")));
    // Each first-time mark goes in front, so marking 5, 9, 3 gives 3, 9, 5. The blank inside "0.9
    // beta" stays part of the version.
    EXPECT_EQ(read(registry_path()),
              "  3,2022, 1,15, 0.9 beta\r\n"
              "  9,2024,12,31, 2.0\r\n"
              "  5,2023, 5, 9, 1.2.0\r\n");
}

TEST_F(installed_registry, marking_again_refreshes_in_place_and_removal_drops_entries) {
    for (const int id : {5, 9, 3}) ASSERT_TRUE(mark_installed(make_package(id, 2023, 1, 1, "1.0")));
    EXPECT_EQ(ids_of_registry(), (std::vector<std::int32_t>{3, 9, 5}));

    // Marking 9 again overwrites its date and version where it stands, so the order stays 3, 9, 5.
    ASSERT_TRUE(mark_installed(make_package(9, 2024, 2, 3, "2.0")));
    EXPECT_EQ(ids_of_registry(), (std::vector<std::int32_t>{3, 9, 5}));
    const bare_package nine = get_installed_pkg(9);
    EXPECT_EQ(nine.date, (std::array<std::int32_t, 3>{2024, 2, 3}));
    EXPECT_EQ(nine.version, "2.0");
    EXPECT_EQ(get_installed_count(), 3);

    ASSERT_TRUE(remove_from_installed(9));
    EXPECT_EQ(ids_of_registry(), (std::vector<std::int32_t>{3, 5}));
    EXPECT_FALSE(is_package_installed_id(9));
    // Only the id is compared, so a different date and version still count as installed.
    EXPECT_TRUE(is_package_installed_obj(make_package(5, 1999, 1, 1, "other")));

    ASSERT_TRUE(remove_from_installed(3));
    ASSERT_TRUE(remove_from_installed(5));
    // Removing the last entry deletes installed.csv.
    EXPECT_FALSE(std::filesystem::exists(registry_path()));
    EXPECT_TRUE(load_installed().empty());
    EXPECT_EQ(get_installed_count(), 0);
}

TEST_F(installed_registry, saving_drops_removal_markers_and_an_empty_registry_deletes_the_file) {
    std::vector<bare_package> entries{make_package(1, 2023, 1, 1, "a"), make_package(2, 2023, 1, 1, "b"),
                                      make_package(3, 2023, 1, 1, "c")};
    // -1 is the removal marker; save_installed filters such entries out before writing.
    entries[1].id = -1;
    ASSERT_TRUE(save_installed(entries));
    EXPECT_EQ(ids_of_registry(), (std::vector<std::int32_t>{1, 3}));

    entries[0].id = -1;
    entries[2].id = -1;
    // With every entry marked, nothing is kept, so the file is removed instead of written.
    ASSERT_TRUE(save_installed(entries));
    EXPECT_FALSE(std::filesystem::exists(registry_path()));
    // Nothing to delete is no failure either.
    EXPECT_TRUE(save_installed({}));
}

TEST_F(installed_registry, removal_deletes_the_files_list_even_when_not_installed) {
    ASSERT_TRUE(save_installed_files_for_package(12, {"/nowhere/a"}));
    const std::filesystem::path list = config::get_installed_files_list(12);
    ASSERT_TRUE(std::filesystem::exists(list));
    // 12 was never in the registry, so the registry step has nothing to save and succeeds; the
    // list is deleted regardless.
    EXPECT_TRUE(remove_from_installed(12));
    EXPECT_FALSE(std::filesystem::exists(list));
    EXPECT_FALSE(std::filesystem::exists(registry_path()));
}

TEST_F(installed_registry, nothing_installed_means_empty_answers) {
    EXPECT_TRUE(load_installed().empty());
    EXPECT_EQ(get_installed_count(), 0);
    EXPECT_FALSE(is_package_installed_id(1));
    const bare_package none = get_installed_pkg(1);
    EXPECT_EQ(none.id, -1);
    // The not-installed answer carries id -1 and no version at all.
    EXPECT_FALSE(none.version.has_value());
    // Removing an id that has neither a registry entry nor a list still succeeds.
    EXPECT_TRUE(remove_from_installed(1));
}

TEST_F(installed_registry, installed_version_is_cut_to_twenty_characters_and_never_padded) {
    ASSERT_TRUE(mark_installed(make_package(1, 2023, 1, 1, "1.2.0")));
    // This version is 25 characters, and only the first 20 survive.
    ASSERT_TRUE(mark_installed(make_package(2, 2023, 1, 1, "1234567890abcdefghijKLMNO")));
    ASSERT_TRUE(mark_installed(make_package(3, 2023, 1, 1, "")));
    ASSERT_TRUE(mark_installed(make_package(4, 2023, 1, 1, "1234567890123456789 x")));
    struct {
        std::int32_t id;
        std::string version;
    } cases[] = {
        {1, "1.2.0"},
        {2, "1234567890abcdefghij"},
        {3, ""},
        {4, "1234567890123456789"},  // a blank at the cut is no part of the version
        {77, ""},                    // not installed
    };
    // Each case goes through both overloads, the one that loads the registry itself and the one
    // given a preloaded copy, and both must agree.
    const auto installed = load_installed();
    for (const auto& c : cases) {
        EXPECT_EQ(get_installed_version(c.id), c.version) << c.id;
        EXPECT_EQ(get_installed_version(c.id, installed), c.version) << c.id;
    }
}

TEST_F(installed_registry, damaged_and_line_feed_only_lines) {
    // The file has LF endings, a broken line and an empty line; only 4 and 6 parse.
    write(registry_path(), "  4,2023, 1, 2, 1.0\nbroken\n\n  6,2021,12,31, 0.5\n");
    EXPECT_EQ(ids_of_registry(), (std::vector<std::int32_t>{4, 6}));
    EXPECT_EQ(get_installed_count(), 2);
    EXPECT_EQ(get_installed_version(6), "0.5");

    // A write keeps the sound entries and drops the damage.
    ASSERT_TRUE(mark_installed(make_package(8, 2024, 1, 1, "3.0")));
    // The rewrite is built from the parsed entries, so the damage is gone, every line ends in CR
    // LF, and 8 is in front.
    EXPECT_EQ(read(registry_path()),
              "  8,2024, 1, 1, 3.0\r\n"
              "  4,2023, 1, 2, 1.0\r\n"
              "  6,2021,12,31, 0.5\r\n");
}

TEST_F(installed_registry, a_failed_write_leaves_the_registry_whole) {
    for (int id = 1; id <= 8; ++id) ASSERT_TRUE(mark_installed(make_package(id, 2023, 1, id, "1.0")));
    const std::string before = read(registry_path());
    {
        // Either new registry is longer than this, so its write stops part-way.
        file_size_limit limit(50);
        // With 99 added, the registry would be 9 lines of 21 bytes, or 189; with 1 removed it
        // would be 7 lines, or 147. Both exceed the limit of 50.
        EXPECT_FALSE(mark_installed(make_package(99, 2024, 1, 1, "2.0")));
        EXPECT_EQ(read(registry_path()), before);
        // The failed registry save makes remove_from_installed report false, whatever happens to
        // the list file.
        EXPECT_FALSE(remove_from_installed(1));
    }
    EXPECT_EQ(read(registry_path()), before);
    EXPECT_EQ(get_installed_count(), 8);
}

using installed_files = database_test;

TEST_F(installed_files, list_round_trip_to_the_byte) {
    ASSERT_TRUE(save_installed_files_for_package(7, {"/p/lib/a.a", "/p/include/a.h"}));
    const std::filesystem::path list = config::get_installed_files_list(7);
    EXPECT_EQ(list.filename(), "7.lst");
    // Each path is written after a blank and ended by CR LF, in the given order.
    EXPECT_EQ(read(list), " /p/lib/a.a\r\n /p/include/a.h\r\n");
    EXPECT_EQ(get_installed_files_for_package(7), (std::vector<std::string>{"/p/lib/a.a", "/p/include/a.h"}));
    // With no list for 8, the answer is empty.
    EXPECT_TRUE(get_installed_files_for_package(8).empty());
}

// A read pass reads each list once, but a list written or deleted while it
// is open is read again: what it hands out is never older than the disk's.
TEST_F(installed_files, a_read_pass_never_hands_out_a_list_older_than_the_disk) {
    ASSERT_TRUE(save_installed_files_for_package(7, {"/p/old"}));
    {
        const read_pass reads;
        EXPECT_EQ(get_installed_files_for_package(7), std::vector<std::string>{"/p/old"});
        ASSERT_TRUE(save_installed_files_for_package(7, {"/p/new"}));
        // save_installed_files_for_package dropped the remembered list, so the new contents are
        // read.
        EXPECT_EQ(get_installed_files_for_package(7), std::vector<std::string>{"/p/new"});
        ASSERT_TRUE(remove_from_installed(7));
        // remove_from_installed also forgets the list, so the deleted file reads as empty, not as
        // the remembered contents.
        EXPECT_TRUE(get_installed_files_for_package(7).empty());
    }
    // Closed, nothing is remembered.
    ASSERT_TRUE(save_installed_files_for_package(7, {"/p/again"}));
    // Once the pass is closed, no memo is open and each call reads the disk.
    EXPECT_EQ(get_installed_files_for_package(7), std::vector<std::string>{"/p/again"});
}

TEST_F(installed_files, lines_are_read_whole_and_left_adjusted) {
    const std::string deep = "/p/" + std::string(600, 'd') + "/file.txt";
    write(config::get_installed_files_list(3), "   /p/a.txt   \n" + deep + "\r\n\r\n/p/b.txt");
    // Blanks are trimmed on both sides and the 600-plus character path comes back whole. The empty
    // line between the CR LFs stays as "", and the unterminated last line is kept.
    EXPECT_EQ(get_installed_files_for_package(3), (std::vector<std::string>{"/p/a.txt", deep, "", "/p/b.txt"}));
}

TEST_F(installed_files, template_files_are_json_files_below_a_templates_folder) {
    struct {
        const char* path;
        bool is_template;
    } cases[] = {
        {"/pkgs/templates/demo.json", true},
        {"/pkgs/x/templates/sub/deep.json.bak", true},  // plain substring tests
        {"/pkgs/templates/readme.txt", false},
        {"/pkgs/Templates/demo.json", false},           // case-sensitive
        {"/pkgs/mytemplates.json", false},
        {"/pkgs/lib/a.lib", false},
        {"", false},
    };
    // The rule is two substring searches, one for "/templates/" and one for ".json". So
    // ".json.bak" passes, and "mytemplates.json" fails for lack of the folder marker.
    for (const auto& c : cases) EXPECT_EQ(is_template_file(c.path), c.is_template) << c.path;
}

TEST_F(installed_files, templates_are_counted_and_picked_in_list_order) {
    ASSERT_TRUE(save_installed_files_for_package(
        4, {"/pkgs/lib/a.lib", "/pkgs/templates/demo.json", "/pkgs/templates/readme.txt",
            "/pkgs/Templates/other.json", "/pkgs/templates/second.json"}));
    const auto pkg = make_package(4, 2023, 1, 1, "1.0");
    EXPECT_EQ(get_template_count_for_package(pkg), 2);
    // Numbering starts at 1 and follows the list, skipping readme.txt and the Templates path.
    EXPECT_EQ(get_template_for_package(pkg, 1), "/pkgs/templates/demo.json");
    EXPECT_EQ(get_template_for_package(pkg, 2), "/pkgs/templates/second.json");
    EXPECT_EQ(get_template_for_package(pkg, 3), std::nullopt);
    // 0, and any number past the count, give nullopt.
    EXPECT_EQ(get_template_for_package(pkg, 0), std::nullopt);
    EXPECT_EQ(get_templates_for_package(pkg),
              (std::vector<std::string>{"/pkgs/templates/demo.json", "/pkgs/templates/second.json"}));

    const auto no_list = make_package(5, 2023, 1, 1, "1.0");
    // A package without a list has no templates.
    EXPECT_EQ(get_template_count_for_package(no_list), 0);
    EXPECT_EQ(get_template_for_package(no_list, 1), std::nullopt);
}

}  // namespace
}  // namespace local_database
