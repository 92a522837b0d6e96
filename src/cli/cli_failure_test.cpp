// Every failure a user meets on the command line ends with one line that says
// why, after the operation's closing line, a non-zero exit status, and nothing
// changed on disk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_test_fixture.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace testing_support;
using cli_testing::cli_test;

namespace {

class cli_failure_test : public cli_test {
protected:
    // The "url" member of a package of the served index.
    std::string archive_path(int id) {
        const auto index = nlohmann::json::parse(read_file(repo.published_dir() / "package" / "index.json"));
        for (const auto& p : index)
            if (p["_id"] == id) return p["url"];
        return {};
    }

    std::unique_ptr<test_server> faulty(const std::string& fault) {
        return std::make_unique<test_server>(server_options{.root = repo.repo_dir(), .fault = fault});
    }
};

}  // namespace

TEST_F(cli_failure_test, EachFailureEndsWithItsReasonAndChangesNothing) {
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    ASSERT_EQ(cvpm({"install", "blaslite"}).exit_code, 0);
    const std::string good = server->base_url();
    const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
    auto missing = faulty("status404");
    auto broken = faulty("status500");
    auto portal = faulty("index_not_json");
    auto html_archives = faulty("not_zip");

    struct failure {
        const char* what;
        std::string server;  // the settings point here while the command runs
        std::vector<std::string> args;
        std::string reason;  // the last line of standard error
        int exit_code = 1;
        std::vector<std::string> env = {};
        std::string closing = "";  // the operation's closing line, just before the reason
        std::function<void()> prepare = {};  // before the disk is looked at
    };
    const fs::path flags_file = home.package_dir() / "data" / "flags.dat";
    const failure cases[] = {
        {"server down", "http://" + closed + "/", {"update"},
         "cvpm: could not connect to " + closed + ": connection refused", 1, {}, "Operation 'UPDATE' Failed"},
        {"404", missing->base_url(), {"update"},
         "cvpm: the server answered HTTP 404 for " + missing->base_url() + "package/index.json", 1, {},
         "Operation 'UPDATE' Failed"},
        {"500", broken->base_url(), {"update"},
         "cvpm: the server answered HTTP 500 for " + broken->base_url() + "package/index.json"},
        {"a login page for an index", portal->base_url(), {"update"},
         "cvpm: the server's answer is not a package catalogue"},
        {"proxy down", good, {"update"}, "cvpm: could not connect to proxy " + closed + ": connection refused", 1,
         {"-u", "no_proxy", "-u", "NO_PROXY", "http_proxy=http://" + closed}},
        {"archive missing", missing->base_url(), {"install", "mathkit"},
         "cvpm: the server answered HTTP 404 for " + missing->base_url() + archive_path(1), 1, {},
         "Operation 'INSTALL' Failed"},
        {"archive not a zip", html_archives->base_url(), {"install", "mathkit"},
         "cvpm: the archive of mathkit is not a readable zip file"},
        {"typo", good, {"install", "mathkt"}, "cvpm: no package named 'mathkt'; did you mean 'mathkit'?", 1, {},
         "Operation 'INSTALL' Failed"},
        {"typo in info", good, {"info", "blaslit"}, "cvpm: no package named 'blaslit'; did you mean 'blaslite'?", 1,
         {}, "Operation 'INFO' Failed"},
        {"typo in remove", good, {"remove", "BLASLTE"}, "cvpm: no package named 'BLASLTE'; did you mean 'blaslite'?"},
        {"no such name", good, {"install", "zzzzzzzz"}, "cvpm: no package named 'zzzzzzzz' in the catalogue"},
        {"not installed", good, {"remove", "rival"}, "cvpm: rival is not installed", 1, {},
         "Operation 'REMOVE' Failed"},
        {"conflict", good, {"install", "rival"},
         "cvpm: installed packages conflict with this installation: blaslite (named by rival)"},
        {"several names stop at the first failure", good, {"install", "mathkt", "mathkit"},
         "cvpm: no package named 'mathkt'; did you mean 'mathkit'?"},
        {"refused account", good, {"login", "--email", "me@example.com", "--password-stdin"},
         "cvpm: the server did not accept the account me@example.com", 1, {}, "Operation 'TEST LOGIN' Failed"},
        {"login with the server down", "http://" + closed + "/", {"login", "--email", "me@example.com", "--password-stdin"},
         "cvpm: could not connect to " + closed + ": connection refused"},
        {"mistyped command", good, {"instal", "mathkit"}, "cvpm: unknown command 'instal'; did you mean 'install'?", 2},
        {"mistyped config command", good, {"config", "gte", "server"},
         "cvpm: unknown command 'config gte'; did you mean 'config get' or 'config set'?", 2},
        {"unknown command", good, {"frobnicate"}, "cvpm: unknown command 'frobnicate'; see 'cvpm --help'", 2},
        {"server that is not a URL", good, {"config", "set", "server", "packages.example.org"},
         "cvpm: 'packages.example.org' is not an http or https URL with a host, such as https://packages.example.org/", 2},
        {"ftp server", good, {"config", "set", "server", "ftp://example.org/"},
         "cvpm: 'ftp://example.org/' is not an http or https URL with a host, such as https://packages.example.org/", 2},
        {"server without a host", good, {"config", "set", "server", "https://:8080/"},
         "cvpm: 'https://:8080/' is not an http or https URL with a host, such as https://packages.example.org/", 2},
        {"flags of a package not installed", good, {"flags", "rival", "--link"},
         "cvpm: no package named 'rival' is installed"},
        // A settings file edited by hand, with a server address that is none.
        {"stored server that is not a URL", good, {"update"}, "cvpm: not a web address: htp:/broken/package/index.json",
         1, {}, "Operation 'UPDATE' Failed", [&] {
             auto settings = nlohmann::json::parse(read_file(home.settings_file()));
             settings["Server"] = "htp:/broken/";
             write_file(home.settings_file(), settings.dump());
         }},
        // A folder where the flags database belongs cannot be replaced by a file.
        {"flags database not writable", good, {"flags"},
         "cvpm: could not write the compiler-flags database or the pkg-config files in " +
             flags_file.parent_path().string() + "/",
         1, {},
         "Operation 'UPDATE_FLAGS' Failed", [&] {
             fs::remove(flags_file);
             fs::create_directories(flags_file / "in-the-way");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(cvpm({"config", "set", "server", c.server}).exit_code, 0);
        if (c.prepare) c.prepare();
        const auto before = disk();
        auto args = c.args;
        program_result r;
        if (args[0] == "login") {
            std::string line;
            for (const auto& a : args) line += a + " ";
            r = cvpm_with_input("not-the-password", line);
        } else {
            r = cvpm_with_env(c.env, args);
        }
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (!c.reason.empty()) {
            EXPECT_EQ(last_line(r.err), c.reason) << r.err;
        }
        // Whatever the command line says is marked as its own, after the operation's lines.
        EXPECT_TRUE(last_line(r.err).starts_with("cvpm: ")) << r.err;
        if (!c.closing.empty()) {
            EXPECT_TRUE(r.err.ends_with(c.closing + "\n" + c.reason + "\n")) << r.err;
        }
        EXPECT_EQ(disk(), before);
    }
    EXPECT_FALSE(fs::exists(home.package_dir() / "mathkit"));
    EXPECT_FALSE(fs::exists(home.package_dir() / "rival"));
}

// The same reasons before there is any catalogue, and as JSON for scripts.
TEST_F(cli_failure_test, WithoutACatalogueEveryNameSaysRunUpdate) {
    // The first operation that may write makes the database's lock and
    // downloads folder; that is not what is checked here.
    ASSERT_EQ(cvpm({"upgrade"}).exit_code, 0);
    const auto before = disk();
    const std::string why = "no catalogue yet: run 'cvpm update'";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"install", "mathkit"}, {"info", "mathkit"}, {"remove", "mathkit"}, {"upgrade", "mathkit"},
             {"search", "math"}, {"install", "mathkit", "--dry-run"}}) {
        SCOPED_TRACE(args[0]);
        auto r = cvpm(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(last_line(r.err), "cvpm: " + why);
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"search", "math", "--json"},
                                                                  {"info", "mathkit", "--json"}}) {
        SCOPED_TRACE(args[0]);
        auto r = cvpm(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(nlohmann::json::parse(r.out), (nlohmann::json{{"error", why}}));
    }
    // A list is still a list (empty), with a note.
    auto list = cvpm({"list", "--json"});
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_EQ(nlohmann::json::parse(list.out), nlohmann::json::array());
    EXPECT_EQ(list.err, "cvpm: " + why + "\n");
    auto text = cvpm({"list"});
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_EQ(text.out, "All Packages\n");
    EXPECT_EQ(text.err, "Operation 'LIST' Successful!\ncvpm: " + why + "\n");
    EXPECT_EQ(disk(), before);

    cvpm({"update"});
    auto typo = cvpm({"info", "mathkt", "--json"});
    EXPECT_EQ(typo.exit_code, 1);
    EXPECT_EQ(nlohmann::json::parse(typo.out),
              (nlohmann::json{{"error", "no package named 'mathkt'; did you mean 'mathkit'?"}}));
}

// Ctrl-C during a download: the operation's lines, then "cvpm: cancelled", 130,
// and nothing installed.
TEST_F(cli_failure_test, CtrlCCancelsWithStatus130) {
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    // The private downloads folder exists from the first installation on.
    ASSERT_EQ(cvpm({"install", "rival"}).exit_code, 0);
    ASSERT_EQ(cvpm({"remove", "rival"}).exit_code, 0);
    auto slow = std::make_unique<test_server>(
        server_options{.root = repo.repo_dir(), .fault = "slow_drip", .fault_arg = "500"});
    ASSERT_EQ(cvpm({"config", "set", "server", slow->base_url()}).exit_code, 0);
    const auto before = disk();

    const fs::path out = home.root() / "out.txt", err = home.root() / "err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string bin = CVPM_CLI_BINARY, cmd = "install", a = "blaslite", b = "mathkit";
    char* argv[] = {bin.data(), cmd.data(), a.data(), b.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The archive trickles in at two bytes a second: after a moment the
    // download is under way, and far from done.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const auto text = read_file(err);
    EXPECT_TRUE(text.ends_with("Operation 'INSTALL' Failed\ncvpm: cancelled\n")) << text;
    EXPECT_EQ(text.find("mathkit"), std::string::npos) << "the second name must not run: " << text;
    EXPECT_EQ(text.find('\033'), std::string::npos) << "no escape sequences when standard error is a file";
    EXPECT_EQ(disk(), before);
}

// -q holds the status lines back; a failure still shows its closing line and reason.
TEST_F(cli_failure_test, QuietShowsOnlyFailures) {
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    auto ok = cvpm({"-q", "install", "blaslite"});
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_EQ(ok.err, "");
    auto after = cvpm({"remove", "rival", "-q"});
    EXPECT_EQ(after.exit_code, 1);
    EXPECT_EQ(after.err, "Operation 'REMOVE' Failed\ncvpm: rival is not installed\n");
}

// On a terminal the download bar redraws its line with escape sequences;
// with TERM=dumb there are none.
TEST_F(cli_failure_test, NoEscapeSequencesForADumbTerminal) {
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    auto on_terminal = [&](const std::string& term, const std::string& name) {
        // script(1) gives the command a terminal and copies what it writes.
        return run_program({"script", "-qec", "TERM=" + term + " " + std::string(CVPM_CLI_BINARY) + " install " + name,
                            "/dev/null"});
    };
    auto dumb = on_terminal("dumb", "blaslite");
    EXPECT_EQ(dumb.exit_code, 0) << dumb.out;
    EXPECT_NE(dumb.out.find("Operation 'INSTALL' Successful!"), std::string::npos) << dumb.out;
    EXPECT_EQ(dumb.out.find('\033'), std::string::npos) << dumb.out;
    // The same download on a terminal that takes them does draw the bar.
    auto capable = on_terminal("xterm", "mathkit");
    EXPECT_EQ(capable.exit_code, 0) << capable.out;
    EXPECT_NE(capable.out.find("\033[K"), std::string::npos) << capable.out;
}
