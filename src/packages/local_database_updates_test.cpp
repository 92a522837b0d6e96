/*
 * Tests of update detection. A table of date pairs checks update_available directly. A fixture
 * with a catalogue and a registry then checks per-package answers, the upgradable ids with their
 * full records, a duplicated catalogue line, and empty inputs.
 */
#include "packages/local_database.h"
#include "packages/local_database_test_support.h"

namespace local_database {
namespace {

using local_database_testing::database_test;
using local_database_testing::make_package;

// Dates compare year, then month, then day. For example, 2024-01-10 against 2023-02-15 is no
// update, because the earlier year decides before month and day are looked at.
TEST(update_detection, only_a_strictly_later_date_counts) {
    struct {
        std::array<std::int32_t, 3> installed, available;
        bool update;
    } cases[] = {
        {{2023, 5, 9}, {2023, 5, 10}, true},
        {{2023, 5, 9}, {2023, 6, 1}, true},
        {{2023, 5, 9}, {2024, 1, 1}, true},
        {{2023, 5, 9}, {2023, 5, 9}, false},
        {{2024, 1, 10}, {2023, 2, 15}, false},  // later month and day of an older year
        {{2023, 5, 9}, {2022, 12, 31}, false},
        {{2023, 5, 9}, {2023, 4, 30}, false},
        {{2023, 5, 9}, {2023, 5, 8}, false},
    };
    for (const auto& c : cases) {
        // The installed version "9.9" is higher than the available "1.0" in every case, which
        // shows that versions never take part.
        bare_package installed = make_package(1, c.installed[0], c.installed[1], c.installed[2], "9.9");
        bare_package available = make_package(1, c.available[0], c.available[1], c.available[2], "1.0");
        EXPECT_EQ(update_available(installed, available), c.update)
            << installed.package_date_string() << " -> " << available.package_date_string();
    }
}

class updates : public database_test {
protected:
    // Available: 1, 2, 3 dated 2024-03-01, and 4 (never installed).
    // Installed: 1 and 3 older, 2 at the same date, 5 absent from the list.
    void SetUp() override {
        ASSERT_TRUE(save_available({make_package(1, 2024, 3, 1, "1.1", "one"),
                                    make_package(2, 2024, 3, 1, "2.1", "two"),
                                    make_package(3, 2024, 3, 1, "3.1", "three"),
                                    make_package(4, 2024, 3, 1, "4.1", "four")}));
        // The packages are marked in the order 5, 3, 2, 1, yet the registry reads back as 1, 2, 3,
        // 5, and the registry-order checks below rely on that.
        for (const auto& p : {make_package(5, 2020, 1, 1, "5.0"), make_package(3, 2024, 2, 28, "3.0"),
                              make_package(2, 2024, 3, 1, "2.0"), make_package(1, 2023, 12, 31, "1.0")})
            ASSERT_TRUE(mark_installed(p));
        ASSERT_EQ(ids_of_registry(), (std::vector<std::int32_t>{1, 2, 3, 5}));
    }
};

TEST_F(updates, per_package_answers) {
    struct {
        std::int32_t id;
        bool update;
    } cases[] = {{1, true}, {2, false}, {3, true}, {4, false}, {5, false}, {99, false}};
    for (const auto& c : cases) {
        // The record's own date plays no part.
        EXPECT_EQ(update_available_for_package_obj(make_package(c.id, 2099, 1, 1, "x")), c.update) << c.id;
    }
    // "ONE" finds the catalogue's "one", so the name lookup ignores case.
    EXPECT_TRUE(update_available_for_package_name("ONE"));
    EXPECT_FALSE(update_available_for_package_name("two"));
    EXPECT_FALSE(update_available_for_package_name("four"));  // listed, not installed
    EXPECT_FALSE(update_available_for_package_name("nothing"));
    EXPECT_FALSE(update_available_for_package_name(""));
}

TEST_F(updates, all_updates_come_as_full_records_in_registry_order) {
    // 1 moves from 2023-12-31 to 2024-03-01 and 3 from 2024-02-28 to 2024-03-01; 2 has the same
    // date, so it is left out.
    EXPECT_EQ(upgradable_ids(), (std::vector<std::int32_t>{1, 3}));
    const auto records = updates_available();
    ASSERT_EQ(records.size(), 2u);
    // The records are the catalogue's, with its version and name, not the registry's older lines.
    EXPECT_EQ(records[0], make_package(1, 2024, 3, 1, "1.1", "one"));
    EXPECT_EQ(records[1], make_package(3, 2024, 3, 1, "3.1", "three"));

    // The preloaded form gives the same answer from the same lists.
    EXPECT_EQ(upgradable_ids(load_installed(), load_available_index()), (std::vector<std::int32_t>{1, 3}));

    // Once upgraded, no update remains.
    ASSERT_TRUE(mark_installed(records[0]));
    // After both are marked installed again, their registry dates equal the catalogue's.
    ASSERT_TRUE(mark_installed(records[1]));
    EXPECT_TRUE(updates_available().empty());
    // Marking an installed id again updates its line rather than adding a second one.
    EXPECT_EQ(ids_of_registry(), (std::vector<std::int32_t>{1, 2, 3, 5}));
}

TEST_F(updates, the_first_index_line_of_an_id_decides) {
    // A damaged list with id 1 twice: the first line is the one compared.
    write(data_dir() / "available.csv", "  1,2023,12,31, 1.0\r\n  1,2025, 1, 1, 9.9\r\n");
    EXPECT_FALSE(update_available_for_package_obj(make_package(1, 0, 0, 0, "")));
    EXPECT_TRUE(upgradable_ids().empty());
}

TEST_F(updates, nothing_installed_or_nothing_listed_means_no_updates) {
    // With no catalogue, no installed package can have an update.
    std::filesystem::remove(data_dir() / "available.csv");
    EXPECT_TRUE(updates_available().empty());
    EXPECT_FALSE(update_available_for_package_obj(make_package(1, 0, 0, 0, "")));

    // Once nothing is installed, even a far later catalogue date yields no update.
    for (const int id : {1, 2, 3, 5}) ASSERT_TRUE(remove_from_installed(id));
    ASSERT_TRUE(save_available({make_package(1, 2030, 1, 1, "new", "one")}));
    EXPECT_TRUE(updates_available().empty());
    EXPECT_FALSE(update_available_for_package_name("one"));
}

}  // namespace
}  // namespace local_database
