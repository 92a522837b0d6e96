// The command line against those who would abuse it: a catalogue that names
// packages it does not have or carries terminal escape sequences, an account
// holder whose password sits in the server address, a setting too long for
// the store. Each attack is played with the real cvpm against a real server.
#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_test_fixture.h"

namespace fs = std::filesystem;
using namespace testing_support;
using cli_testing::cli_test;

namespace {

class cli_attack_test : public cli_test {
protected:
    fs::path index_file() const { return repo.published_dir() / "package" / "index.json"; }

    // Changes the served index's records in place, as a hostile or broken
    // catalogue would have them.
    void edit_index(const std::function<void(nlohmann::json& record)>& change) {
        auto index = nlohmann::json::parse(read_file(index_file()));
        for (auto& record : index) change(record);
        write_file(index_file(), index.dump());
    }

    // The lines a file has gained since `from` bytes.
    static std::string added_since(const fs::path& file, std::size_t from) {
        const auto text = fs::exists(file) ? read_file(file) : std::string();
        return text.size() > from ? text.substr(from) : std::string();
    }

    void store_account() {
        const auto r = cvpm_with_input("good", "login --email me@example.com --password-stdin");
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
};

// Every byte a terminal would obey (anything below a blank but the line end,
// DEL, and the 8-bit CSI) in a command's output.
std::string control_bytes_in(const std::string& text) {
    std::string found;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n') || u == 0x7f || u == 0x9b) found += "\\x" + std::to_string(u) + " ";
    }
    return found;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// A catalogue that names a dependency it has no record of: the installer had
// nothing to download it from but the server's own address (with the
// account's query), and installed whatever came back as package 0. The
// installation is refused before anything is downloaded.
TEST_F(cli_attack_test, AMissingDependencyRefusesTheInstallBeforeAnyDownload) {
    repo.add({.id = 10, .name = "tophat", .depends = std::vector<int>{4711}, .files = {{"tophat/x", "t"}}});
    repo.add({.id = 11, .name = "hat", .depends = std::vector<int>{2, 12}, .files = {{"hat/x", "h"}}});
    repo.add({.id = 12, .name = "brim", .depends = std::vector<int>{4711}, .files = {{"brim/x", "b"}}});
    repo.add({.id = 13, .name = "cap", .version = "1.0", .files = {{"cap/x", "1"}}});
    ASSERT_TRUE(repo.build());
    // With an account, whose query every archive request carries.
    write_users_file(repo.repo_dir() / "users.json", {{"me@example.com", md5_of("me@example.comgood")}});
    const fs::path log = home.root() / "access.log";
    test_server logged({.root = repo.repo_dir(), .access_log = log});
    ASSERT_EQ(cvpm({"config", "set", "server", logged.base_url()}).exit_code, 0);
    store_account();
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    ASSERT_EQ(cvpm({"install", "cap"}).exit_code, 0);
    // cap's next release needs the package the catalogue lacks.
    repo.add({.id = 13, .name = "cap", .version = "2.0", .date = {2025, 1, 1}, .depends = std::vector<int>{4711},
              .files = {{"cap/x", "2"}}});
    ASSERT_TRUE(repo.build());
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);

    struct attack {
        const char* what;
        std::vector<std::string> args;
        std::string reason;  // the last line of standard error
    } attacks[] = {
        {"a direct dependency", {"install", "tophat"},
         "cvpm: tophat needs package #4711, which the catalogue does not have"},
        {"a dependency of a dependency", {"install", "hat"},
         "cvpm: brim needs package #4711, which the catalogue does not have"},
        {"a new release of an installed package", {"upgrade", "cap"},
         "cvpm: cap needs package #4711, which the catalogue does not have"},
        {"every upgradable package", {"upgrade"}, "cvpm: cap needs package #4711, which the catalogue does not have"},
    };
    for (const auto& a : attacks) {
        SCOPED_TRACE(a.what);
        const auto before = disk();
        const auto logged_before = fs::file_size(log);
        const auto r = cvpm(a.args);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(last_line(r.err), a.reason) << r.err;
        EXPECT_EQ(added_since(log, logged_before), "") << "nothing may be downloaded";
        EXPECT_EQ(disk(), before);
    }
    const auto plan = cvpm({"install", "tophat", "--dry-run"});
    EXPECT_EQ(plan.exit_code, 1);
    EXPECT_EQ(plan.out, "Refused: tophat needs package #4711, which the catalogue does not have\n");
    EXPECT_EQ(read_file(home.package_dir() / "cap" / "x"), "1");
    EXPECT_EQ(cvpm({"list", "--installed"}).out, "Installed Packages\n\n i cap - 1.0 (Available: 2.0)\n");
}

// A setting longer than the store is read back was reported saved, and the
// next command started from the defaults, account included. Such a value is
// refused, naming the limit, and the store stays as it was.
TEST_F(cli_attack_test, ASettingTooLongForTheStoreIsRefusedAndTheStoreKept) {
    store_account();
    const std::string long_url = "http://127.0.0.1/" + std::string(40'000, 'a') + "/";
    const std::string long_path = (home.root() / std::string(40'000, 'd')).string();
    const std::string long_email = std::string(40'000, 'e') + "@example.com";
    struct attack {
        const char* what;
        std::string args;
        int exit_code;
        std::string reason_start;
    } attacks[] = {
        {"server URL", "config set server " + long_url, 2, "cvpm: the server URL (40018 bytes) is too long to store: "},
        {"directory", "config set directory " + long_path, 2, "cvpm: the directory path ("},
        // No check of its own before the store: the store's write refuses it.
        {"account e-mail", "login --no-check --password-stdin --email " + long_email, 1,
         "cvpm: could not save the settings to " + home.settings_file().string() + ": "},
    };
    for (const auto& a : attacks) {
        SCOPED_TRACE(a.what);
        const auto stored = read_file(home.settings_file());
        const auto r = cvpm_with_input("pw", a.args);
        EXPECT_EQ(r.exit_code, a.exit_code) << r.err.substr(0, 300);
        const auto reason = last_line(r.err);
        EXPECT_TRUE(reason.starts_with(a.reason_start)) << reason.substr(0, 300);
        EXPECT_NE(reason.find("read up to 32768 bytes"), std::string::npos) << reason.substr(0, 300);
        EXPECT_EQ(read_file(home.settings_file()), stored);
        const auto email = cvpm({"config", "get", "email"});
        EXPECT_EQ(email.out, "me@example.com\n") << email.err.substr(0, 300);
        EXPECT_EQ(cvpm({"config", "get", "server"}).out, server->base_url() + "\n");
    }
}

// A password written into the server address (http://user:password@host/)
// was printed wherever the address was: in the settings, the summary and the
// reason of every failed transfer. Addresses are shown without it; only
// "config get server" gives the setting back as stored.
TEST_F(cli_attack_test, APasswordInTheServerAddressIsNeverShown) {
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    const auto missing = std::make_unique<test_server>(server_options{.root = repo.repo_dir(), .fault = "status404"});
    const auto with_password = [](const test_server& s) {
        return "http://alice:secret@" + s.base_url().substr(std::string("http://").size());
    };
    const auto index = nlohmann::json::parse(read_file(index_file()));
    std::string archive;
    for (const auto& p : index)
        if (p["_id"] == 2) archive = p["url"];

    struct place {
        const char* what;
        const test_server& server;
        std::vector<std::string> args;
        std::string shown;  // a line of the output
    } places[] = {
        {"settings", *server, {"config"}, "Server: " + server->base_url()},
        {"summary", *server, {"info"}, "Server Address: " + server->base_url()},
        {"summary for scripts", *server, {"info", "--json"}, "  \"server\": \"" + server->base_url() + "\","},
        {"failed refresh", *missing, {"update"},
         "cvpm: the server answered HTTP 404 for " + missing->base_url() + "package/index.json"},
        {"failed download", *missing, {"install", "blaslite"},
         "cvpm: the server answered HTTP 404 for " + missing->base_url() + archive},
    };
    for (const auto& p : places) {
        SCOPED_TRACE(p.what);
        ASSERT_EQ(cvpm({"config", "set", "server", with_password(p.server)}).exit_code, 0);
        const auto r = cvpm(p.args);
        const auto all = r.out + r.err;
        EXPECT_EQ(all.find("secret"), std::string::npos) << all;
        const auto lines = lines_of(all);
        EXPECT_NE(std::find(lines.begin(), lines.end(), p.shown), lines.end()) << all;
    }
    EXPECT_EQ(cvpm({"config", "get", "server"}).out, with_password(*missing) + "\n");
}

// Catalogue texts with terminal escape sequences (clear the screen, set the
// title, write the clipboard with OSC 52) and line ends that forge an
// "installed" row reached the terminal, or the pipe into less, raw. Every
// human-readable output shows them escaped; --json keeps them as they are.
TEST_F(cli_attack_test, CatalogueTextsReachTheTerminalEscaped) {
    const std::string forged_row = "\n i mathkit - 9.9 (Available: 9.9)";
    const std::string clipboard = "\x1b]52;c;cm0gLXJmIH4=\x07";
    edit_index([&](nlohmann::json& record) {
        if (record["_id"] == 2) {
            record["name"] = "blaslite" + forged_row;
            record["version"] = "0.9\x1b[2J\x1b[H";
            record["description"] = clipboard + "fast BLAS\r\x1b]0;owned\x07" + forged_row;
            record["homepage"] = "https://example.org/\x1b[8mhidden";
        }
        if (record["_id"] == 1) record["description"] = "matrix routines" + forged_row;
    });
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    const std::string name = "blaslite" + forged_row;
    ASSERT_EQ(cvpm({"install", "mathkit"}).exit_code, 0);
    // A later release of blaslite, so that it is listed among the upgrades.
    edit_index([&](nlohmann::json& record) {
        if (record["_id"] == 2) record["date"] = {2099, 1, 1};
    });
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    ASSERT_NE(cvpm({"list", "--upgradable", "--json"}).out.find("blaslite"), std::string::npos);

    const std::vector<std::vector<std::string>> commands = {
        {"list"},
        {"list", "--installed"},
        {"list", "--upgradable"},
        {"search", "BLAS"},
        {"info", name},
        {"info", "mathkit"},
        {"install", "rival", "--dry-run"},
        {"install", name, "--reinstall"},
        {"remove", name, "--dry-run"},
        {"remove", name},  // refused: mathkit needs it, and the reason names both
        {"remove", name, "--force"},
        {"install", "mathkit", "--dry-run", "--reinstall"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args.front() + " " + (args.size() > 1 ? args[1] : ""));
        const auto r = cvpm(args);
        const auto all = r.out + r.err;
        EXPECT_EQ(control_bytes_in(all), "") << all;
        for (const auto& line : lines_of(all)) EXPECT_FALSE(line.starts_with(" i mathkit - 9.9")) << all;
        EXPECT_EQ(all.find("\x1b"), std::string::npos);
    }
    const auto list = cvpm({"list"});
    EXPECT_NE(list.out.find("   blaslite\\n i mathkit - 9.9 (Available: 9.9) - 0.9\\x1b[2J\\x1b[H\n"),
              std::string::npos)
        << list.out;
    // Scripts get the texts themselves.
    const auto json = nlohmann::json::parse(cvpm({"info", name, "--json"}).out);
    EXPECT_EQ(json["name"], name);
    EXPECT_EQ(json["description"], clipboard + "fast BLAS\r\x1b]0;owned\x07" + forged_row);
}
