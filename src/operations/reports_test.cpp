// The list, information and summary texts, byte for byte.
#include <gtest/gtest.h>

#include "config/config.h"
#include "operations/operations.h"
#include "packages/local_database.h"
#include "testing/operations_fixture.h"

using namespace testing_support;
using kinds = std::vector<std::pair<int, std::string>>;

namespace {

class reports_test : public operations_fixture {
protected:
    // beta installed at 1.0 with 1.1 available; Alpha not installed.
    void SetUp() override {
        repo.add({.id = 1, .name = "beta", .version = "1.0", .date = {2024, 1, 1}, .files = {{"beta/x", "x"}}});
        repo.add({.id = 2, .name = "Alpha", .version = "2.0", .date = {2024, 5, 9},
                  .platforms = std::vector<std::string>{"x86", "x64"}, .description = "First letters.",
                  .files = {{"alpha/x", "x"}}});
        serve();
        run(operations::op_update);
        run(operations::op_install, "beta");
        repo.add({.id = 1, .name = "beta", .version = "1.1", .date = {2024, 2, 1}, .files = {{"beta/x", "x"}}});
        ASSERT_TRUE(repo.build());
        run(operations::op_update);
    }
};

}  // namespace

TEST_F(reports_test, ListBodies) {
    EXPECT_EQ(run(operations::op_list).lines,
              (kinds{{1, "All Packages"},
                     {2, "\n   Alpha - 2.0\n i beta - 1.0 (Available: 1.1)"},
                     {3, "Operation 'LIST' Successful!"}}));
    EXPECT_EQ(run(operations::op_list_installed).lines,
              (kinds{{1, "Installed Packages"}, {2, "\n i beta - 1.0 (Available: 1.1)"},
                     {3, "Operation 'LIST' Successful!"}}));
    run(operations::op_upgrade, "beta");
    EXPECT_EQ(run(operations::op_list_installed).lines[1], (std::pair<int, std::string>{2, "\n i beta - 1.1"}));

    auto rows = operations::list_rows(false);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[1].installed_version, "1.1");
    EXPECT_FALSE((*rows)[1].upgradable);
}

TEST_F(reports_test, LongInstalledVersionsAreComparedWhole) {
    const std::string long_version = "2024.01.01-build.1234567890-with-a-long-tail";
    repo.add({.id = 3, .name = "longv", .version = long_version, .date = {2024, 1, 1}, .files = {{"l/x", "x"}}});
    ASSERT_TRUE(repo.build());
    run(operations::op_update);
    run(operations::op_install, "longv");
    auto body = run(operations::op_list_installed).lines[1].second;
    EXPECT_TRUE(body.ends_with("\n i longv - " + long_version)) << body;
}

TEST_F(reports_test, InfoTexts) {
    EXPECT_EQ(run(operations::op_info, "alpha").lines,
              (kinds{{1, "Alpha"},
                     {2, "Version: 2.0\nUpdated on: 2024-05-09\nDescription: First letters.\nPlatforms: x86 x64"
                         "\n\nNot Installed"},
                     {3, "Operation 'INFO' Successful!"}}));
    auto beta = run(operations::op_info, "BETA").lines;
    ASSERT_EQ(beta.size(), 3u);
    EXPECT_TRUE(beta[1].second.ends_with("\nPlatforms:\n\nCurrently Installed")) << beta[1].second;
}

TEST_F(reports_test, GeneralInformation) {
    EXPECT_EQ(run(operations::op_info).lines,
              (kinds{{2, "Available packages:    2\nInstalled packages:    1\n\nServer Address: " +
                             server->base_url() + "\nNo user name set!"},
                     {3, "Operation 'INFO' Successful!"}}));
    for (int id = 10; id < 20; ++id)
        repo.add({.id = id, .name = "p" + std::to_string(id), .files = {{"p" + std::to_string(id) + "/x", "x"}}});
    ASSERT_TRUE(repo.build());
    run(operations::op_update);
    run(operations::op_install, "p10");
    run(operations::op_install, "p11");
    config::set_auth("me@example.com", "pw");
    auto text = run(operations::op_info).lines[0].second;
    EXPECT_TRUE(text.starts_with("Available packages:   12\nInstalled packages:    3\n")) << text;
    EXPECT_TRUE(text.ends_with("\nUser name: me@example.com")) << text;
}

TEST_F(reports_test, ListWithoutACatalogue) {
    std::filesystem::remove(package_dir() / "data" / "available.csv");
    EXPECT_EQ(run(operations::op_list).lines,
              (kinds{{1, "All Packages"}, {3, "Operation 'LIST' Successful!"}}));
}

TEST_F(reports_test, GeneralInformationIsCutBetweenCharacters) {
    const std::string head = "Available packages:    2\nInstalled packages:    1\n\nServer Address: " +
                             server->base_url() + "\nUser name: ";
    const std::string e_acute = "\xC3\xA9";
    // The user name's accented letter straddles byte 1024 and is left out.
    config::set_auth(std::string(1023 - head.size(), 'u') + e_acute + "@example.com", "pw");
    auto text = run(operations::op_info).lines[0].second;
    EXPECT_EQ(text, head + std::string(1023 - head.size(), 'u'));
}
