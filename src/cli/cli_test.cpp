// The cvpm binary driven as a user drives it, against a real server.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/repository_fixture.h"
#include "testing/temp_env.h"
#include "testing/test_server.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class cli_test : public ::testing::Test {
protected:
    temp_home home;
    repository repo{home.root() / "work"};
    std::unique_ptr<test_server> server;

    void SetUp() override {
        repo.add({.id = 1, .name = "mathkit", .version = "1.2.0", .date = {2024, 3, 1},
                  .depends = std::vector<int>{2}, .platforms = std::vector<std::string>{"x64"},
                  .files = {{"mathkit/templates/mathkit.json", template_json("-O2", "-DMK", "-lmathkit")},
                            {"mathkit/lib/libmathkit.a", "lib"}}});
        repo.add({.id = 2, .name = "blaslite", .version = "0.9", .files = {{"blaslite/lib/libblas.a", "b"}}});
        repo.add({.id = 3, .name = "rival", .conflicts = std::vector<int>{2}, .files = {{"rival/x", "x"}}});
        ASSERT_TRUE(repo.build());
        write_users_file(repo.repo_dir() / "users.json", {{"me@example.com", md5_of("me@example.comgood")}});
        server = std::make_unique<test_server>(repo.repo_dir());
        ASSERT_EQ(cvpm({"config", "set", "server", server->base_url()}).exit_code, 0);
    }

    static std::string md5_of(const std::string& s) {
        auto r = run_program({"sh", "-c", "printf '%s' \"$0\" | md5sum | cut -c1-32", s});
        return r.out.substr(0, 32);
    }

    static program_result cvpm(std::vector<std::string> args) {
        args.insert(args.begin(), CVPM_CLI_BINARY);
        return run_program(args);
    }
    // cvpm with text on its standard input.
    static program_result cvpm_with_input(const std::string& input, const std::string& args) {
        return run_program({"sh", "-c", "printf '%s\\n' \"$0\" | " + std::string(CVPM_CLI_BINARY) + " " + args, input});
    }
};

}  // namespace

TEST_F(cli_test, UpdateListInfoInstall) {
    auto update = cvpm({"update"});
    EXPECT_EQ(update.exit_code, 0);
    EXPECT_EQ(update.out, "");
    EXPECT_EQ(update.err, "Operation 'UPDATE' Successful!\n");

    auto list = cvpm({"list"});
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_EQ(list.out, "All Packages\n\n   blaslite - 0.9\n   mathkit - 1.2.0\n   rival - 1.0\n");

    auto install = cvpm({"install", "MathKit"});
    EXPECT_EQ(install.exit_code, 0) << install.err;
    EXPECT_EQ(install.out, "");
    EXPECT_NE(install.err.find("Marking blaslite as installed\n"), std::string::npos);
    EXPECT_TRUE(install.err.ends_with("Operation 'INSTALL' Successful!\n")) << install.err;
    EXPECT_TRUE(fs::exists(home.package_dir() / "mathkit" / "lib" / "libmathkit.a"));

    auto info = cvpm({"info", "mathkit"});
    EXPECT_EQ(info.exit_code, 0);
    EXPECT_EQ(info.out, "mathkit\nVersion: 1.2.0\nUpdated on: 2024-03-01\nDescription: The mathkit package.\n"
                        "Platforms: x64\n\nCurrently Installed\n");

    auto missing = cvpm({"install", "nosuch"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "Operation 'INSTALL' Failed\ncvpm: no package named 'nosuch' in the catalogue\n");
}

TEST_F(cli_test, JsonOutput) {
    cvpm({"update"});
    cvpm({"install", "blaslite"});
    auto list = cvpm({"list", "--json"});
    ASSERT_EQ(list.exit_code, 0);
    auto doc = nlohmann::json::parse(list.out);
    ASSERT_EQ(doc.size(), 3u);
    EXPECT_EQ(doc[0], (nlohmann::json{{"name", "blaslite"}, {"version", "0.9"}, {"installed_version", "0.9"},
                                      {"upgradable", false}}));
    EXPECT_TRUE(doc[1]["installed_version"].is_null());
    EXPECT_EQ(nlohmann::json::parse(cvpm({"list", "--installed", "--json"}).out).size(), 1u);

    auto info = nlohmann::json::parse(cvpm({"info", "blaslite", "--json"}).out);
    EXPECT_EQ(info["package"]["name"], "blaslite");
    EXPECT_EQ(info["installed"], true);
}

TEST_F(cli_test, DryRunsChangeNothing) {
    cvpm({"update"});
    cvpm({"install", "blaslite"});
    const auto registry = read_file(home.package_dir() / "data" / "installed.csv");

    auto plan = cvpm({"install", "mathkit", "--dry-run"});
    EXPECT_EQ(plan.exit_code, 0);
    EXPECT_EQ(plan.out, "Would download and install, in this order:\n  mathkit 1.2.0\n  blaslite 0.9\n");

    auto blocked = cvpm({"install", "rival", "--dry-run"});
    EXPECT_EQ(blocked.exit_code, 1);
    EXPECT_NE(blocked.out.find("  blaslite (named by rival)\n"), std::string::npos) << blocked.out;

    auto removal = cvpm({"remove", "blaslite", "--dry-run"});
    EXPECT_EQ(removal.exit_code, 0);
    EXPECT_EQ(removal.out, "Would delete 1 files:\n  " +
                               (home.package_dir() / "blaslite" / "lib" / "libblas.a").string() + "\n");

    // A newer blaslite: both dry runs name the installed version as it is.
    repo.add({.id = 2, .name = "blaslite", .version = "1.0", .date = {2024, 6, 1},
              .files = {{"blaslite/lib/libblas.a", "b2"}}});
    ASSERT_TRUE(repo.build());
    cvpm({"update"});
    const auto catalogue = read_file(home.package_dir() / "data" / "available.csv");
    for (const auto& args : {std::vector<std::string>{"upgrade", "--dry-run"},
                             std::vector<std::string>{"install", "blaslite", "--dry-run"}}) {
        auto upgrade = cvpm(args);
        EXPECT_EQ(upgrade.exit_code, 0) << args[0];
        EXPECT_TRUE(upgrade.out.starts_with("Would upgrade blaslite from 0.9 to 1.0\n")) << upgrade.out;
    }
    EXPECT_EQ(read_file(home.package_dir() / "data" / "available.csv"), catalogue);

    EXPECT_EQ(read_file(home.package_dir() / "data" / "installed.csv"), registry);
    EXPECT_FALSE(fs::exists(home.package_dir() / "mathkit"));
    EXPECT_TRUE(fs::exists(home.package_dir() / "blaslite" / "lib" / "libblas.a"));
}

TEST_F(cli_test, RemoveAndFlags) {
    cvpm({"update"});
    cvpm({"install", "mathkit"});
    // The library folders of mathkit and of blaslite, which it needs.
    const std::string lib_folders =
        "-L" + (home.package_dir() / "mathkit" / "lib").string() + " -L" + (home.package_dir() / "blaslite" / "lib").string();
    auto link = cvpm({"flags", "mathkit", "--link"});
    EXPECT_EQ(link.exit_code, 0);
    EXPECT_EQ(link.out, lib_folders + " -lmathkit\n");
    EXPECT_EQ(cvpm({"flags", "MATHKIT", "--fortran"}).out, "-O2\n");
    EXPECT_EQ(cvpm({"flags", "mathkit"}).out,
              "Platforms: x64\nFortran flags: -O2\nC flags: -DMK\nLink flags: " + lib_folders + " -lmathkit\n");
    // Installed without a template: only its folders, and it has no headers.
    auto blaslite = cvpm({"flags", "blaslite", "--c"});
    EXPECT_EQ(blaslite.exit_code, 0);
    EXPECT_EQ(blaslite.out, "\n");
    auto rival = cvpm({"flags", "rival", "--c"});
    EXPECT_EQ(rival.exit_code, 1);
    EXPECT_EQ(rival.err, "cvpm: no package named 'rival' is installed\n");
    EXPECT_EQ(cvpm({"flags", "mathkit", "--c", "--link"}).exit_code, 2);

    auto rebuild = cvpm({"flags"});
    EXPECT_EQ(rebuild.exit_code, 0);
    EXPECT_EQ(rebuild.err, "Updating compiler flags database for 2 packages\nOperation 'UPDATE_FLAGS' Successful!\n");

    auto removed = cvpm({"remove", "mathkit"});
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_FALSE(fs::exists(home.package_dir() / "mathkit"));
    EXPECT_EQ(cvpm({"remove", "mathkit"}).exit_code, 1);
}

TEST_F(cli_test, LoginStoresOnlyTheDigest) {
    auto wrong = cvpm_with_input("bad-secret", "login --email me@example.com --password-stdin");
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_EQ(wrong.err, "Could not log into the server.  Check email and password.\nOperation 'TEST LOGIN' Failed\n");
    EXPECT_EQ(wrong.out.find("bad-secret"), std::string::npos);

    auto good = cvpm_with_input("good", "login --email me@example.com --password-stdin");
    EXPECT_EQ(good.exit_code, 0) << good.err;
    const auto settings = read_file(home.settings_file());
    EXPECT_EQ(settings.find("\"good\""), std::string::npos);
    EXPECT_NE(settings.find(md5_of("me@example.comgood")), std::string::npos);

    auto config = cvpm({"config"});
    EXPECT_EQ(config.exit_code, 0);
    EXPECT_NE(config.out.find("Account: me@example.com (stored)\n"), std::string::npos);
    EXPECT_EQ(config.out.find(md5_of("me@example.comgood")), std::string::npos);
}

TEST_F(cli_test, UsageErrorsExitTwo) {
    for (auto args : std::vector<std::vector<std::string>>{{}, {"frobnicate"}, {"install"}, {"remove"},
                                                           {"config", "set", "colour", "red"}}) {
        auto r = cvpm(args);
        EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "" : args[0]);
        EXPECT_FALSE(r.err.empty());
    }
    auto version = cvpm({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(version.out.starts_with("cvpm ")) << version.out;
    auto help = cvpm({"install", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("--dry-run"), std::string::npos);
}

TEST_F(cli_test, ConfigSetDirectoryMovesThePackages) {
    const auto other = home.root() / "elsewhere";
    EXPECT_EQ(cvpm({"config", "set", "directory", other.string()}).exit_code, 0);
    cvpm({"update"});
    EXPECT_TRUE(fs::exists(other / "data" / "available.csv"));
    EXPECT_NE(cvpm({"config"}).out.find("Directory: " + other.string() + "\n"), std::string::npos);
}

TEST_F(cli_test, ConfigSetDirectoryRefusesAPathThatIsNotUtf8) {
    const auto settings = read_file(home.settings_file());
    const std::string latin1 = (home.root() / "caf\xE9").string();
    auto r = cvpm({"config", "set", "directory", latin1});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(r.err.starts_with("cvpm: ")) << r.err;
    EXPECT_NE(r.err.find("UTF-8"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(home.settings_file()), settings);
    EXPECT_FALSE(fs::exists(latin1));

    // The same name in UTF-8 is taken.
    const std::string utf8_path = (home.root() / "caf\xC3\xA9").string();
    EXPECT_EQ(cvpm({"config", "set", "directory", utf8_path}).exit_code, 0);
    EXPECT_NE(cvpm({"config"}).out.find("Directory: " + utf8_path + "\n"), std::string::npos);
}
