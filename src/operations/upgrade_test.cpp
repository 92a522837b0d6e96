// Upgrades by date, one and all, and what a failed upgrade leaves behind.
#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "operations/operations.h"
#include "packages/local_database.h"
#include "testing/operations_fixture.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class upgrade_test : public operations_fixture {
protected:
    void SetUp() override {
        repo.add({.id = 1, .name = "lib", .version = "1.0", .date = {2024, 1, 1}, .files = {{"lib/v1.txt", "1"}}});
        repo.add({.id = 2, .name = "tool", .version = "1.0", .date = {2024, 1, 1}, .files = {{"tool/t1", "1"}}});
        serve();
        run(operations::op_update);
        ASSERT_EQ(run(operations::op_install, "lib").lines.back().second, "Operation 'INSTALL' Successful!");
        ASSERT_EQ(run(operations::op_install, "tool").lines.back().second, "Operation 'INSTALL' Successful!");
    }

    // Publishes a new release of lib and refreshes the catalogue.
    void publish_lib(std::string version, std::array<int, 3> date) {
        repo.add({.id = 1, .name = "lib", .version = version, .date = date, .files = {{"lib/v2.txt", "2"}}});
        ASSERT_TRUE(repo.build());
        run(operations::op_update);
    }

    std::string installed_version(int id) {
        return local_database::get_installed_version(id);
    }
};

}  // namespace

TEST_F(upgrade_test, OnlyALaterDateCountsAsAnUpdate) {
    publish_lib("9.9", {2024, 1, 1});  // same date, other version: no update
    EXPECT_TRUE(local_database::updates_available().empty());
    publish_lib("2.0", {2024, 2, 1});
    auto list = local_database::updates_available();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, 1);
}

TEST_F(upgrade_test, UpgradeOneReplacesTheFiles) {
    publish_lib("2.0", {2024, 2, 1});
    auto r = run(operations::op_upgrade, "lib");
    EXPECT_EQ(r.of_kind(3), (std::vector<std::string>{
                                "Downloading lib", "Extracting lib", "Cleaning up installation of lib",
                                "Marking lib as installed", "Updating compiler flags database for 2 packages",
                                "Operation 'UPGRADE ONE' Successful!"}));
    EXPECT_EQ(installed_version(1), "2.0");
    EXPECT_TRUE(fs::exists(package_dir() / "lib" / "v2.txt"));
    EXPECT_FALSE(fs::exists(package_dir() / "lib" / "v1.txt"));
}

TEST_F(upgrade_test, UpgradeAllTouchesOnlyUpgradablePackages) {
    publish_lib("2.0", {2025, 1, 1});
    auto r = run(operations::op_upgrade);
    EXPECT_EQ(r.lines.back().second, "Operation 'UPGRADE' Successful!");
    EXPECT_EQ(installed_version(1), "2.0");
    EXPECT_EQ(installed_version(2), "1.0");
    EXPECT_TRUE(fs::exists(package_dir() / "tool" / "t1"));
    // Nothing left to upgrade: success, and the flags file is not rewritten.
    fs::remove(package_dir() / "data" / "flags.dat");
    EXPECT_EQ(run(operations::op_upgrade).lines.back().second, "Operation 'UPGRADE' Successful!");
    EXPECT_FALSE(fs::exists(package_dir() / "data" / "flags.dat"));
}

TEST_F(upgrade_test, AFailedDownloadOrBadArchiveKeepsTheOldVersion) {
    struct row { const char* what; std::function<void()> spoil; } rows[] = {
        {"archive missing", [&] { fs::remove(repo.archive_path(1)); }},
        {"archive not a zip", [&] { write_file(repo.archive_path(1), "<html>busy</html>"); }},
        {"archive truncated",
         [&] { write_file(repo.archive_path(1), read_file(repo.archive_path(1)).substr(0, 100)); }},
        {"archive that escapes the package directory",
         [&] {
             run_program({"python3", "-c",
                          "import sys, zipfile\n"
                          "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                          "z.writestr('lib/v2.txt', '2')\n"
                          "z.writestr('../../escaped.txt', 'x')\n"
                          "z.close()",
                          repo.archive_path(1).string()});
         }},
    };
    // Without digests, so that the spoiled archives reach the zip checks.
    repo.publish_digests = false;
    for (auto& r : rows) {
        publish_lib("2.0", {2024, 3, 1});
        r.spoil();
        auto rep = run(operations::op_upgrade, "lib");
        EXPECT_EQ(rep.of_kind(4), std::vector<std::string>{"Could not install lib.  Try testing login first."})
            << r.what;
        EXPECT_EQ(rep.lines.back().second, "Operation 'UPGRADE ONE' Failed") << r.what;
        EXPECT_EQ(installed_version(1), "1.0") << r.what;
        EXPECT_TRUE(fs::exists(package_dir() / "lib" / "v1.txt")) << r.what;
        EXPECT_TRUE(fs::is_empty(home.tmp())) << r.what;
    }
}

// The new release and what it needs are one unit: when a new dependency cannot
// be fetched or cannot be extracted, the old release stays, whole, and nothing
// of the dependency is left.
TEST_F(upgrade_test, AFailingNewDependencyKeepsTheOldVersionAndLeavesNoTraceOfIt) {
    struct row { const char* what; std::function<void()> spoil; } rows[] = {
        {"dependency archive missing", [&] { fs::remove(repo.archive_path(3)); }},
        // A folder of the user's where the dependency ships a file.
        {"dependency cannot be extracted", [&] { fs::create_directories(package_dir() / "dep" / "d.txt"); }},
    };
    for (auto& r : rows) {
        repo.add({.id = 1, .name = "lib", .version = "2.0", .date = {2024, 3, 1}, .depends = std::vector<int>{3},
                  .files = {{"lib/v2.txt", "2"}}});
        repo.add({.id = 3, .name = "dep", .files = {{"dep/d.txt", "d"}, {"dep/e.txt", "e"}}});
        ASSERT_TRUE(repo.build());
        run(operations::op_update);
        r.spoil();
        auto rep = run(operations::op_upgrade, "lib");
        EXPECT_EQ(rep.of_kind(4), std::vector<std::string>{"Could not install dep.  Try testing login first."})
            << r.what;
        EXPECT_EQ(rep.lines.back().second, "Operation 'UPGRADE ONE' Failed") << r.what;
        EXPECT_EQ(installed_version(1), "1.0") << r.what;
        EXPECT_EQ(local_database::get_installed_files_for_package(1),
                  std::vector<std::string>{(package_dir() / "lib" / "v1.txt").string()})
            << r.what;
        EXPECT_TRUE(fs::exists(package_dir() / "lib" / "v1.txt")) << r.what;
        EXPECT_FALSE(fs::exists(package_dir() / "lib" / "v2.txt")) << r.what;
        EXPECT_FALSE(local_database::is_package_installed_id(3)) << r.what;
        EXPECT_FALSE(fs::exists(package_dir() / "dep" / "e.txt")) << r.what;
        EXPECT_FALSE(fs::exists(package_dir() / "data" / "files" / "3.lst")) << r.what;
        EXPECT_FALSE(fs::exists(package_dir() / "data" / "backup" / "1")) << r.what;
        EXPECT_TRUE(fs::is_empty(home.tmp())) << r.what;
        fs::remove_all(package_dir() / "dep");
    }
}

// Upgrading everything installs one closure after another, and closures share
// dependencies: a dependency the first upgrade placed is neither downloaded
// nor extracted again for the second, while every package's lines are still
// given in its closure's order.
TEST_F(upgrade_test, UpgradingEverythingFetchesASharedDependencyOnce) {
    const fs::path log = home.root() / "access.log";
    repo.add({.id = 1, .name = "lib", .version = "2.0", .date = {2024, 3, 1}, .depends = std::vector<int>{3},
              .files = {{"lib/v2.txt", "2"}}});
    repo.add({.id = 2, .name = "tool", .version = "2.0", .date = {2024, 3, 1}, .depends = std::vector<int>{3},
              .files = {{"tool/t2", "2"}}});
    repo.add({.id = 3, .name = "dep", .files = {{"dep/d.txt", "d"}}});
    ASSERT_TRUE(repo.build());
    server = std::make_unique<test_server>(server_options{.root = repo.repo_dir(), .access_log = log});
    config::set_base_url(server->base_url());
    run(operations::op_update);

    const auto r = run(operations::op_upgrade);
    EXPECT_EQ(r.lines.back().second, "Operation 'UPGRADE' Successful!");
    const auto lines_of = [](const std::string& name) {
        return std::vector<std::string>{"Downloading " + name, "Extracting " + name,
                                        "Cleaning up installation of " + name, "Marking " + name + " as installed"};
    };
    std::vector<std::string> expected;
    for (const auto* name : {"tool", "dep", "lib", "dep"})
        for (auto& line : lines_of(name)) expected.push_back(line);
    expected.push_back("Updating compiler flags database for 3 packages");
    expected.push_back("Operation 'UPGRADE' Successful!");
    EXPECT_EQ(r.of_kind(3), expected);

    std::map<std::string, int> fetched;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);)
        if (line.find("/archives/") != std::string::npos) ++fetched[line.substr(line.rfind('/') + 1)];
    ASSERT_EQ(fetched.size(), 3u) << read_file(log);
    for (const auto& [file, times] : fetched) EXPECT_EQ(times, 1) << file;

    EXPECT_EQ(installed_version(1), "2.0");
    EXPECT_EQ(installed_version(2), "2.0");
    EXPECT_TRUE(local_database::is_package_installed_id(3));
    EXPECT_EQ(local_database::get_installed_files_for_package(3),
              std::vector<std::string>{(package_dir() / "dep" / "d.txt").string()});
    EXPECT_TRUE(fs::exists(package_dir() / "tool" / "t2"));
    EXPECT_FALSE(fs::exists(package_dir() / "tool" / "t1"));
}

// Upgrading everything fetches the archives of all its closures at the start
// and lets each committed package's old copy go while the next one is
// upgraded. Neither changes what a failure leaves: the upgrades before the
// failed package stay, its old copy comes back, the later ones are not
// touched, the lines are those of the failed fetch, and no archive, staging
// folder or old copy is left behind, used or not.
TEST_F(upgrade_test, UpgradingEverythingLeavesNoArchiveOrOldCopyBehind) {
    const auto publish_both = [&] {
        repo.add({.id = 1, .name = "lib", .version = "2.0", .date = {2024, 3, 1}, .files = {{"lib/v2.txt", "2"}}});
        repo.add({.id = 2, .name = "tool", .version = "2.0", .date = {2024, 3, 1}, .files = {{"tool/t2", "2"}}});
        ASSERT_TRUE(repo.build());
        run(operations::op_update);
    };
    const auto nothing_left = [&](const char* what) {
        for (const char* folder : {"backup", "staging", "downloads"}) {
            const fs::path p = package_dir() / "data" / folder;
            EXPECT_TRUE(!fs::exists(p) || fs::is_empty(p)) << what << ": " << folder;
        }
        EXPECT_TRUE(fs::is_empty(home.tmp())) << what;
    };
    // The registry lists the latest installation first: tool, then lib.
    ASSERT_EQ(local_database::load_installed().front().id, 2);
    const struct {
        const char* what;
        int missing;         // the id whose archive the server lacks; 0 for none
        const char* failed;  // the package reported as failed; nullptr for none
        const char* tool;    // the versions installed afterwards
        const char* lib;
    } rows[] = {
        {"first fails", 2, "tool", "1.0", "1.0"},
        {"second fails", 1, "lib", "2.0", "1.0"},
        {"both upgraded", 0, nullptr, "2.0", "2.0"},
    };
    for (const auto& row : rows) {
        publish_both();
        if (row.missing) fs::remove(repo.archive_path(row.missing));
        const auto r = run(operations::op_upgrade);
        const auto failures = row.failed ? std::vector<std::string>{std::string("Could not install ") + row.failed +
                                                                    ".  Try testing login first."}
                                         : std::vector<std::string>{};
        EXPECT_EQ(r.of_kind(4), failures) << row.what;
        EXPECT_EQ(r.lines.back().second, row.failed ? "Operation 'UPGRADE' Failed" : "Operation 'UPGRADE' Successful!")
            << row.what;
        EXPECT_EQ(installed_version(2), row.tool) << row.what;
        EXPECT_EQ(installed_version(1), row.lib) << row.what;
        const bool tool_new = std::string(row.tool) == "2.0", lib_new = std::string(row.lib) == "2.0";
        EXPECT_EQ(fs::exists(package_dir() / "tool" / "t2"), tool_new) << row.what;
        EXPECT_EQ(fs::exists(package_dir() / "tool" / "t1"), !tool_new) << row.what;
        EXPECT_EQ(fs::exists(package_dir() / "lib" / "v2.txt"), lib_new) << row.what;
        EXPECT_EQ(fs::exists(package_dir() / "lib" / "v1.txt"), !lib_new) << row.what;
        nothing_left(row.what);
    }
}

// A package whose archive could not be fetched ahead is not asked for again
// by its unit: a server that stalls or refuses would otherwise be waited for
// twice. The unit fails with the lines and reason of its own fetch.
TEST_F(upgrade_test, AFetchThatFailedAheadIsNotMadeAgain) {
    const fs::path log = home.root() / "access.log";
    repo.add({.id = 1, .name = "lib", .version = "2.0", .date = {2024, 3, 1}, .files = {{"lib/v2.txt", "2"}}});
    repo.add({.id = 2, .name = "tool", .version = "2.0", .date = {2024, 3, 1}, .files = {{"tool/t2", "2"}}});
    ASSERT_TRUE(repo.build());
    server = std::make_unique<test_server>(server_options{.root = repo.repo_dir(), .access_log = log});
    config::set_base_url(server->base_url());
    run(operations::op_update);
    const std::string lib_archive = repo.archive_path(1).filename().string();
    fs::remove(repo.archive_path(1));

    const auto r = run(operations::op_upgrade);
    EXPECT_EQ(r.of_kind(4), std::vector<std::string>{"Could not install lib.  Try testing login first."});
    EXPECT_EQ(r.lines.back().second, "Operation 'UPGRADE' Failed");
    EXPECT_NE(r.reason.find("404"), std::string::npos) << r.reason;
    EXPECT_EQ(installed_version(2), "2.0");
    EXPECT_EQ(installed_version(1), "1.0");
    int asked = 0;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);)
        if (line.find("/archives/" + lib_archive) != std::string::npos) ++asked;
    EXPECT_EQ(asked, 1) << read_file(log);
}
