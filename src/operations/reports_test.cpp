// The list, information and summary texts, byte for byte.
#include <filesystem>

#include <gtest/gtest.h>

#include "config/config.h"
#include "operations/operations.h"
#include "packages/local_database.h"
#include "testing/operations_fixture.h"

namespace fs = std::filesystem;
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

// Record files as odd as a hand edit or a damaged disk can make them: the list
// and the information text read them as they always have.
TEST_F(reports_test, AwkwardRecordFilesReadAsBefore) {
    const std::string data = config::get_package_data_directory();
    struct row {
        const char* what;
        std::string record;         // the record file of id 2 (Alpha's)
        std::string list_line;      // its line in the full list
        std::string info_title;     // info by the name the record holds
        std::string info_body;
    } rows[] = {
        {"escapes and unicode",
         R"( {"name":"Ä\"q\u00fcote\\d","description":"line\none ✓","version":"2.0","url":"","_id":2,"date":[2024,5,9],"platform":["x64"]})",
         "   Ä\"qüote\\d - 2.0", "Ä\"qüote\\d",
         // The description's own line feed is shown escaped: it could forge a line.
         "Version: 2.0\nUpdated on: 2024-05-09\nDescription: line\\none ✓\nPlatforms: x64\n\nNot Installed"},
        {"members missing", R"( {"name":"Alpha","_id":2})", "   Alpha - ", "Alpha",
         "Version: \nUpdated on:    0-00-00\nDescription: \nPlatforms:\n\nNot Installed"},
        {"values that are not texts", R"( {"name":"Alpha","version":2.5,"date":["2024",7],"description":{"a":1}})",
         "   Alpha - 2.5", "Alpha", "Version: 2.5\nUpdated on: 2024-07-00\nDescription: {\"a\":1}\nPlatforms:\n\nNot Installed"},
    };
    for (const auto& r : rows) {
        write_file(data + "2.json", r.record + "\r\n");
        const auto list = run(operations::op_list).lines;
        ASSERT_EQ(list.size(), 3u) << r.what;
        EXPECT_NE((list[1].second + "\n").find("\n" + r.list_line + "\n"), std::string::npos)
            << r.what << "\n" << list[1].second;
        EXPECT_EQ(run(operations::op_info, r.info_title).lines,
                  (kinds{{1, r.info_title}, {2, r.info_body}, {3, "Operation 'INFO' Successful!"}}))
            << r.what;
    }
    // A record file that is not JSON, or gone: a row without a name or
    // version, and the other rows as they were.
    for (const std::string& record : {std::string(" {\"name\":\"Alpha\",\"version\":"), std::string()}) {
        if (record.empty()) std::filesystem::remove(data + "2.json");
        else write_file(data + "2.json", record);
        EXPECT_EQ(run(operations::op_list).lines[1], (std::pair<int, std::string>{2, "\n    - \n i beta - 1.0 (Available: 1.1)"}));
    }
}

// The list of what is installed reads only the installed packages' records,
// and must give exactly the installed rows of the whole list, in its order,
// and as often: a catalogue that lists an installed id twice gives it twice.
TEST_F(reports_test, TheInstalledListIsTheWholeListsInstalledRows) {
    repo.add({.id = 3, .name = "Beta-tools", .version = "3.0", .date = {2024, 1, 1}, .files = {{"b3/x", "x"}}});
    repo.add({.id = 4, .name = "gamma", .version = "1.0", .date = {2024, 1, 1}, .files = {{"g/x", "x"}}});
    repo.add({.id = 5, .name = "aardvark", .version = "5.0", .date = {2024, 1, 1}, .files = {{"a5/x", "x"}}});
    ASSERT_TRUE(repo.build());
    run(operations::op_update);
    for (const char* name : {"gamma", "Beta-tools"}) run(operations::op_install, name);
    const auto data = fs::path(config::get_package_data_directory());
    const auto index = read_file(data / "available.csv");
    write_file(data / "available.csv", index + index.substr(0, index.find('\n') + 1));  // id 1 again

    const auto whole = operations::list_rows(false);
    const auto installed = operations::list_rows(true);
    ASSERT_TRUE(whole && installed);
    std::vector<std::pair<std::int32_t, std::string>> expected, got;
    for (const auto& r : *whole)
        if (r.installed_version) expected.emplace_back(r.id, operations::list_row_text(r));
    for (const auto& r : *installed) got.emplace_back(r.id, operations::list_row_text(r));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(expected.size(), 4u);  // beta twice, Beta-tools, gamma
}
