// What the command line adds to a failure or a refresh so that the user knows
// what to do next: an account for a refused archive, the server setting when
// the built-in default server failed, and the packages an upgrade would bring.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_test_fixture.h"

using namespace testing_support;
using cli_testing::cli_test;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

const std::string default_server_note =
    " (the built-in default server; set yours with 'cvpm config set server URL')";

class cli_advice_test : public cli_test {
protected:
    // sparsesolve-pro is restricted; solverapp needs it.
    void add_restricted() {
        repo.add({.id = 4, .name = "sparsesolve-pro", .restricted = true, .files = {{"sparsesolve-pro/s.f90", "s"}}});
        repo.add({.id = 5, .name = "solverapp", .depends = std::vector<int>{4}, .files = {{"solverapp/a.f90", "a"}}});
        ASSERT_TRUE(repo.build());
    }
    static std::string login_hint(const std::string& name) {
        return "cvpm: " + name + " needs an account that may download it: run 'cvpm login'";
    }
};

}  // namespace

TEST_F(cli_advice_test, ARefusedArchiveSaysWhichAccountItNeeds) {
    add_restricted();
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    const std::string secret_url_head = "cvpm: the server answered HTTP 403 for " + server->base_url();

    struct refusal {
        const char* what;
        std::string account_password;  // stored without a test; "" for no account
        std::string install;
        std::string refused;  // the package named in the advice
    };
    const refusal cases[] = {
        {"no account", "", "sparsesolve-pro", "sparsesolve-pro"},
        {"an account the server does not accept", "wrong", "sparsesolve-pro", "sparsesolve-pro"},
        // The package at fault is named, not the one asked for.
        {"a restricted dependency", "", "solverapp", "sparsesolve-pro"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(cvpm({"logout"}).exit_code, 0);
        if (!c.account_password.empty()) {
            const auto login = cvpm_with_input(c.account_password, "login --email me@example.com --password-stdin --no-check");
            ASSERT_EQ(login.exit_code, 0);
        }
        const auto r = cvpm({"install", c.install});
        EXPECT_EQ(r.exit_code, 1);
        const auto lines = lines_of(r.err);
        ASSERT_GE(lines.size(), 2u) << r.err;
        EXPECT_EQ(lines[lines.size() - 2].rfind(secret_url_head, 0), 0u) << r.err;
        EXPECT_EQ(lines.back(), login_hint(c.refused));
    }

    // The advice is right: with the account the same install works.
    ASSERT_EQ(cvpm_with_input("good", "login --email me@example.com --password-stdin").exit_code, 0);
    const auto ok = cvpm({"install", "solverapp"});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.err.find("needs an account"), std::string::npos);
}

TEST_F(cli_advice_test, OnlyARefusalOfAnArchiveAsksForAnAccount) {
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    // Every request refused with 403: the index has no package to name; and
    // with the catalogue already here, the archive does.
    test_server forbidding(server_options{.root = repo.repo_dir(), .fault = "status", .fault_arg = "403"});
    test_server missing(server_options{.root = repo.repo_dir(), .fault = "status404"});
    ASSERT_EQ(cvpm({"config", "set", "server", forbidding.base_url()}).exit_code, 0);

    const auto update = cvpm({"update"});
    EXPECT_EQ(update.exit_code, 1);
    EXPECT_EQ(last_line(update.err),
              "cvpm: the server answered HTTP 403 for " + forbidding.base_url() + "package/index.json");

    const auto install = cvpm({"install", "blaslite"});
    EXPECT_EQ(install.exit_code, 1);
    EXPECT_EQ(last_line(install.err), login_hint("blaslite"));

    // Not found is not a question of the account.
    ASSERT_EQ(cvpm({"config", "set", "server", missing.base_url()}).exit_code, 0);
    const auto absent = cvpm({"install", "blaslite"});
    EXPECT_EQ(absent.exit_code, 1);
    EXPECT_EQ(absent.err.find("needs an account"), std::string::npos) << absent.err;
}

TEST_F(cli_advice_test, AFailedTransferWithTheBuiltInServerSaysHowToSetYours) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
    // Every transfer goes to a proxy where nobody listens: the built-in
    // server's name need not resolve for the test to be certain.
    const std::vector<std::string> env = {"-u", "no_proxy", "-u", "NO_PROXY", "http_proxy=" + proxy,
                                          "https_proxy=" + proxy};
    const std::string own_server = server->base_url();
    // A fresh home: the settings hold the built-in default server.
    std::filesystem::remove(home.settings_file());

    struct attempt {
        const char* what;
        std::string server;  // "" keeps the built-in default
        std::vector<std::string> args;
        std::string input = {};
        bool noted = true;
    };
    const attempt cases[] = {
        {"update", "", {"update"}},
        {"login", "", {"login", "--email", "me@example.com", "--password-stdin"}, "good"},
        {"a server of one's own", own_server, {"update"}, {}, false},
        // Nothing was transferred: the server is not the trouble.
        {"a failure of no transfer", "", {"install", "mathkit"}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(home.settings_file());
        if (!c.server.empty()) {
            ASSERT_EQ(cvpm({"config", "set", "server", c.server}).exit_code, 0);
        }
        // sh -c 'printf INPUT | env ENV... cvpm ARGS...'
        std::vector<std::string> argv = {"sh", "-c", "printf '%s\\n' \"$0\" | \"$@\"", c.input, "env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(CVPM_CLI_BINARY);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run_program(argv);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        const auto line = last_line(r.err);
        const bool noted = line.size() > default_server_note.size() && line.ends_with(default_server_note);
        EXPECT_EQ(noted, c.noted) << r.err;
        if (c.noted) {
            EXPECT_EQ(line.rfind("cvpm: could not connect to proxy 127.0.0.1:", 0), 0u) << r.err;
        }
    }
}

TEST_F(cli_advice_test, UpdateCountsWhatUpgradeWouldUpgrade) {
    repo.add({.id = 6, .name = "oldkit", .version = "1.0", .date = {2024, 5, 1}, .files = {{"oldkit/o", "o"}}});
    ASSERT_TRUE(repo.build());
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    ASSERT_EQ(cvpm({"install", "mathkit", "oldkit"}).exit_code, 0);  // mathkit brings blaslite

    // A later date is an upgrade, whatever the version texts say; a
    // different version with an earlier date is none.
    repo.add({.id = 1, .name = "mathkit", .version = "1.3.0", .date = {2024, 4, 1}, .depends = std::vector<int>{2},
              .files = {{"mathkit/lib/libmathkit.a", "lib2"}}});
    repo.add({.id = 2, .name = "blaslite", .version = "0.9", .date = {2024, 2, 1}, .files = {{"blaslite/lib/libblas.a", "b2"}}});
    repo.add({.id = 6, .name = "oldkit", .version = "0.9", .date = {2023, 1, 1}, .files = {{"oldkit/o", "o0"}}});
    ASSERT_TRUE(repo.build());

    const auto update = cvpm({"update"});
    EXPECT_EQ(update.exit_code, 0);
    EXPECT_EQ(update.err, "Operation 'UPDATE' Successful!\n"
                          "cvpm: 2 installed packages can be upgraded; run 'cvpm upgrade'\n");
    // The list marks oldkit's other version; neither count takes it.
    EXPECT_NE(cvpm({"list"}).out.find(" i oldkit - 1.0 (Available: 0.9)"), std::string::npos);

    const auto upgradable = cvpm({"list", "--upgradable"});
    EXPECT_EQ(upgradable.exit_code, 0);
    EXPECT_EQ(upgradable.out, "Upgradable Packages\n"
                              " i blaslite - 0.9 (Available: 0.9)\n"
                              " i mathkit - 1.2.0 (Available: 1.3.0)\n");
    const auto as_json = cvpm({"list", "--upgradable", "--json"});
    const auto doc = nlohmann::json::parse(as_json.out);
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc[0]["name"], "blaslite");
    EXPECT_EQ(doc[1]["name"], "mathkit");
    EXPECT_EQ(doc[1]["upgradable"], true);
    EXPECT_EQ(doc[1]["dependencies"], nlohmann::json::array({"blaslite"}));
    // The same two that the upgrade plans.
    const auto plan = cvpm({"upgrade", "--dry-run"}).out;
    EXPECT_NE(plan.find("Would upgrade blaslite from 0.9 to 0.9"), std::string::npos) << plan;
    EXPECT_NE(plan.find("Would upgrade mathkit from 1.2.0 to 1.3.0"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("oldkit"), std::string::npos) << plan;

    EXPECT_EQ(cvpm({"-q", "update"}).err, "");

    ASSERT_EQ(cvpm({"upgrade", "blaslite"}).exit_code, 0);
    EXPECT_EQ(last_line(cvpm({"update"}).err), "cvpm: 1 installed package can be upgraded; run 'cvpm upgrade'");
    EXPECT_EQ(cvpm({"list", "--upgradable"}).out, "Upgradable Packages\n i mathkit - 1.2.0 (Available: 1.3.0)\n");

    ASSERT_EQ(cvpm({"upgrade"}).exit_code, 0);
    EXPECT_EQ(cvpm({"update"}).err, "Operation 'UPDATE' Successful!\n");
    const auto none = cvpm({"list", "--upgradable"});
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, "Upgradable Packages\n");
    EXPECT_EQ(none.err, "cvpm: no installed package has a newer release\n");
    EXPECT_EQ(cvpm({"list", "--upgradable", "--json"}).out, "[]\n");
}

TEST_F(cli_advice_test, ListUpgradableWithoutACatalogueSaysSo) {
    const auto r = cvpm({"list", "--upgradable"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cvpm: no catalogue yet: run 'cvpm update'\n");
}
