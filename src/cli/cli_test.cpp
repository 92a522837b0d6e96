// The cvpm binary driven as a user drives it, against a real server.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_test_fixture.h"

namespace fs = std::filesystem;
using namespace testing_support;
using cli_testing::cli_test;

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
    // The information report, then what the command line adds.
    EXPECT_EQ(info.out, "mathkit\nVersion: 1.2.0\nUpdated on: 2024-03-01\nDescription: The mathkit package.\n"
                        "Platforms: x64\n\nCurrently Installed\n"
                        "\nDependencies: blaslite\nConflicts: none\nHomepage: none\nLicence: 1\n"
                        "Installed files: mathkit/\nNeeded by: none\n");

    auto missing = cvpm({"install", "nosuch"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "Operation 'INSTALL' Failed\ncvpm: no package named 'nosuch' in the catalogue\n");
}

// A catalogue of many packages, served without archives: only the counts matter.
static void write_large_index(const fs::path& repo, int packages) {
    auto index = nlohmann::json::array();
    for (int id = 1; id <= packages; ++id) {
        const std::string name = "generated-" + std::to_string(id);
        index.push_back({{"name", name}, {"version", "1.0"}, {"_id", id}, {"date", {2024, 1, 1}},
                         {"url", "package/archives/" + name + ".zip"}, {"description", "Generated."}});
    }
    write_file(repo / "package" / "index.json", index.dump());
    write_file(repo / "users.json", "{}");
    write_file(repo / "restricted.json", "[]");
}

TEST_F(cli_test, InfoSummaryWritesACountTooWideForItsColumnsInFull) {
    // 10,000 does not fit the four columns: it is written whole, never as
    // "****"; a count that fits keeps its four right-aligned columns.
    const fs::path repo = home.root() / "large";
    write_large_index(repo, 10000);
    test_server large(repo);
    ASSERT_EQ(cvpm({"config", "set", "server", large.base_url()}).exit_code, 0);
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    auto info = cvpm({"info"});
    EXPECT_EQ(info.exit_code, 0);
    EXPECT_TRUE(info.out.starts_with("Available packages: 10000\nInstalled packages:    0\n\nServer Address: "))
        << info.out.substr(0, 80);
}

TEST_F(cli_test, JsonOutput) {
    cvpm({"update"});
    cvpm({"install", "blaslite"});
    auto list = cvpm({"list", "--json"});
    ASSERT_EQ(list.exit_code, 0);
    auto doc = nlohmann::ordered_json::parse(list.out);
    ASSERT_EQ(doc.size(), 3u);
    // The members of the first list --json, first and unchanged; the rest added after them.
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc[0].items()) keys.push_back(k);
    ASSERT_GE(keys.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
              (std::vector<std::string>{"name", "version", "installed_version", "upgradable"}));
    EXPECT_EQ(doc[0]["name"], "blaslite");
    EXPECT_EQ(doc[0]["version"], "0.9");
    EXPECT_EQ(doc[0]["installed_version"], "0.9");
    EXPECT_EQ(doc[0]["upgradable"], false);
    EXPECT_TRUE(doc[1]["installed_version"].is_null());
    EXPECT_EQ(nlohmann::json::parse(cvpm({"list", "--installed", "--json"}).out).size(), 1u);

    auto info = nlohmann::json::parse(cvpm({"info", "blaslite", "--json"}).out);
    EXPECT_EQ(info["name"], "blaslite");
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
    EXPECT_EQ(wrong.err, "Could not log into the server.  Check email and password.\nOperation 'TEST LOGIN' Failed\n"
                         "cvpm: the server did not accept the account me@example.com\n");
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

TEST_F(cli_test, SearchFindsEveryWordNamesFirst) {
    repo.add({.id = 4, .name = "fftpack", .description = "Fast Fourier transforms, MATH for signals",
              .files = {{"fftpack/x", "x"}}});
    repo.add({.id = 5, .name = "mathutils", .description = "Small helpers", .files = {{"mathutils/x", "x"}}});
    ASSERT_TRUE(repo.build());
    cvpm({"update"});
    cvpm({"install", "mathutils"});

    auto found = cvpm({"search", "Math"});
    EXPECT_EQ(found.exit_code, 0);
    // Name matches first, then the others, each in the list's order; the rows
    // are the list's, with the description's first line.
    EXPECT_EQ(found.out, "   mathkit - 1.2.0  The mathkit package.\n"
                         " i mathutils - 1.0  Small helpers\n"
                         "   fftpack - 1.0  Fast Fourier transforms, MATH for signals\n");
    EXPECT_EQ(found.err, "");
    EXPECT_EQ(cvpm({"search", "math", "SIGNALS"}).out, "   fftpack - 1.0  Fast Fourier transforms, MATH for signals\n");
    EXPECT_EQ(cvpm({"search", "fourier signals"}).out, cvpm({"search", "fourier", "signals"}).out);

    auto none = cvpm({"search", "cobol"});
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "cvpm: no package matches cobol; 'cvpm list' shows them all\n");
    EXPECT_EQ(cvpm({"search", "cobol", "fortran 77"}).err,
              "cvpm: no package matches cobol fortran 77; 'cvpm list' shows them all\n");

    auto doc = nlohmann::json::parse(cvpm({"search", "math", "--json"}).out);
    ASSERT_EQ(doc.size(), 3u);
    EXPECT_EQ(doc[0]["name"], "mathkit");
    EXPECT_EQ(doc[0]["dependencies"], nlohmann::json::array({"blaslite"}));
    EXPECT_EQ(doc[1]["installed_version"], "1.0");
    EXPECT_EQ(doc[2]["name"], "fftpack");
    EXPECT_EQ(nlohmann::json::parse(cvpm({"search", "cobol", "--json"}).out), nlohmann::json::array());
}

TEST_F(cli_test, InfoShowsRelationsFilesAndWhoNeedsIt) {
    repo.add({.id = 3, .name = "rival", .conflicts = std::vector<int>{2, 77}, .homepage = "https://rival.example/",
              .files = {{"rival/x", "x"}}});
    ASSERT_TRUE(repo.build());
    cvpm({"update"});
    cvpm({"install", "mathkit"});

    auto blas = cvpm({"info", "blaslite"});
    EXPECT_EQ(blas.exit_code, 0);
    EXPECT_TRUE(blas.out.ends_with("Currently Installed\n\nDependencies: none\nConflicts: none\nHomepage: none\n"
                                   "Licence: 1\nInstalled files: blaslite/\nNeeded by: mathkit\n"))
        << blas.out;
    auto rival = cvpm({"info", "rival"});
    EXPECT_TRUE(rival.out.ends_with("Not Installed\n\nDependencies: none\nConflicts: blaslite, #77\n"
                                    "Homepage: https://rival.example/\nLicence: 1\nInstalled files: none\n"
                                    "Needed by: none\n"))
        << rival.out;

    auto doc = nlohmann::json::parse(cvpm({"info", "mathkit", "--json"}).out);
    EXPECT_EQ(doc["name"], "mathkit");
    EXPECT_EQ(doc["version"], "1.2.0");
    EXPECT_EQ(doc["installed_version"], "1.2.0");
    EXPECT_EQ(doc["date"], "2024-03-01");
    EXPECT_EQ(doc["platforms"], nlohmann::json::array({"x64"}));  // no padding
    EXPECT_EQ(doc["dependencies"], nlohmann::json::array({"blaslite"}));
    EXPECT_EQ(doc["top_folders"], nlohmann::json::array({"mathkit/"}));
    EXPECT_EQ(doc["needed_by"], nlohmann::json::array());
    EXPECT_EQ(doc["license"], 1);  // the code, as the record gives it
    auto r = nlohmann::json::parse(cvpm({"info", "rival", "--json"}).out);
    EXPECT_EQ(r["conflicts"], nlohmann::json::array({"blaslite", "#77"}));
    EXPECT_EQ(r["installed"], false);
    EXPECT_TRUE(r["installed_version"].is_null());
}

TEST_F(cli_test, SeveralNamesRunInOrder) {
    cvpm({"update"});
    auto both = cvpm({"install", "blaslite", "mathkit"});
    EXPECT_EQ(both.exit_code, 0) << both.err;
    const auto first = both.err.find("Operation 'INSTALL' Successful!");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(both.err.find("Operation 'INSTALL' Successful!", first + 1), std::string::npos) << both.err;

    // A removal that takes the package that needs it as well is one unit.
    auto pair = cvpm({"remove", "blaslite", "mathkit"});
    EXPECT_EQ(pair.exit_code, 0) << pair.err;
    EXPECT_EQ(pair.err.find("warning"), std::string::npos) << pair.err;
    EXPECT_FALSE(fs::exists(home.package_dir() / "mathkit"));
    EXPECT_FALSE(fs::exists(home.package_dir() / "blaslite"));
}

TEST_F(cli_test, InstallingWhatIsInstalledAndCurrentRunsNothing) {
    cvpm({"update"});
    cvpm({"install", "mathkit"});
    const auto registry = read_file(home.package_dir() / "data" / "installed.csv");
    const auto lib = home.package_dir() / "mathkit" / "lib" / "libmathkit.a";
    write_file(lib, "changed by the user");

    auto again = cvpm({"install", "mathkit"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.err, "cvpm: mathkit 1.2.0 is installed and up to date, with everything it needs "
                         "(--reinstall installs it again)\n");
    EXPECT_EQ(read_file(lib), "changed by the user");

    auto forced = cvpm({"install", "--reinstall", "mathkit"});
    EXPECT_EQ(forced.exit_code, 0);
    EXPECT_TRUE(forced.err.ends_with("Operation 'INSTALL' Successful!\n")) << forced.err;
    EXPECT_EQ(read_file(lib), "lib");
    EXPECT_EQ(read_file(home.package_dir() / "data" / "installed.csv"), registry);

    // With a package of its closure gone, installing it again is a real install.
    ASSERT_EQ(cvpm({"remove", "blaslite", "--force"}).exit_code, 0);
    auto repair = cvpm({"install", "mathkit"});
    EXPECT_TRUE(repair.err.ends_with("Operation 'INSTALL' Successful!\n")) << repair.err;
    EXPECT_TRUE(fs::exists(home.package_dir() / "blaslite" / "lib" / "libblas.a"));
}

TEST_F(cli_test, SettingsAreCheckedAndReadBack) {
    EXPECT_EQ(cvpm({"config", "get", "server"}).out, server->base_url() + "\n");
    // The path is stored in its absolute form.
    auto relative = run_program({"sh", "-c", "cd \"$0\" && \"$1\" config set directory pkgs/./here/ && "
                                              "\"$1\" config get directory",
                                 home.root().string(), CVPM_CLI_BINARY});
    EXPECT_EQ(relative.exit_code, 0) << relative.err;
    EXPECT_EQ(relative.out, (home.root() / "pkgs" / "here").string() + "\n");

    auto no_account = cvpm({"config", "get", "email"});
    EXPECT_EQ(no_account.exit_code, 1);
    EXPECT_EQ(last_line(no_account.err), "cvpm: no account is stored");

    // --no-check stores an account the server was never asked about.
    const auto unchecked = cvpm_with_input("whatever", "login --email someone@example.com --password-stdin --no-check");
    EXPECT_EQ(unchecked.exit_code, 0) << unchecked.err;
    EXPECT_EQ(cvpm({"config", "get", "email"}).out, "someone@example.com\n");
    EXPECT_EQ(cvpm({"logout"}).exit_code, 0);
    EXPECT_EQ(cvpm({"config", "get", "email"}).exit_code, 1);
    EXPECT_EQ(read_file(home.settings_file()).find("someone"), std::string::npos);
    EXPECT_EQ(last_line(cvpm({"logout"}).err), "cvpm: no account is stored");
}

TEST_F(cli_test, EveryCommandsHelpSaysWhatItDoesWithAnExample) {
    for (const char* command : {"update", "list", "search", "info", "install", "upgrade", "remove", "login",
                                "logout", "homepage", "flags", "config"}) {
        SCOPED_TRACE(command);
        auto help = cvpm({command, "--help"});
        EXPECT_EQ(help.exit_code, 0);
        EXPECT_NE(help.out.find("Example: "), std::string::npos) << help.out;
    }
    // "cvpm help install" is "cvpm install --help".
    auto asked = cvpm({"help", "install"});
    EXPECT_EQ(asked.exit_code, 0);
    EXPECT_NE(asked.out.find("Example: cvpm install "), std::string::npos) << asked.out;
    auto top = cvpm({"--help"});
    EXPECT_NE(top.out.find("Exit status: "), std::string::npos) << top.out;
    EXPECT_NE(top.out.find("search"), std::string::npos) << top.out;
    // A command below another one has its own help.
    auto nested = cvpm({"help", "config", "set"});
    EXPECT_EQ(nested.exit_code, 0);
    EXPECT_NE(nested.out.find("Example: cvpm config set server "), std::string::npos) << nested.out;
}

TEST_F(cli_test, HelpForAMisspeltCommandSuggestsItAsTheCommandItselfWould) {
    const struct {
        std::vector<std::string> words;
        std::string suggestion;
    } cases[] = {
        {{"instal"}, "did you mean 'install'?"},
        {{"config", "sett"}, "did you mean 'config set'"},
        {{"frobnicate"}, "see 'cvpm --help'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[0]);
        const auto bare = cvpm(c.words);
        auto with_help = c.words;
        with_help.insert(with_help.begin(), "help");
        const auto asked = cvpm(with_help);
        EXPECT_EQ(asked.exit_code, 2);
        EXPECT_EQ(asked.out, "");
        EXPECT_EQ(asked.err, bare.err);
        EXPECT_TRUE(asked.err.starts_with("cvpm: unknown command")) << asked.err;
        EXPECT_NE(asked.err.find(c.suggestion), std::string::npos) << asked.err;
    }
}
