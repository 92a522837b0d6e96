// Crash safety and concurrent use of the database, with the real cvpm binary:
// processes killed at random moments, several clients at once, a full disk,
// and failures at every step of an upgrade.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "flags/compiler_flags.h"
#include "operations/operations.h"
#include "packages/index_line.h"
#include "packages/local_database.h"
#include "testing/operations_fixture.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Starts cvpm with args; the caller waits or kills.
pid_t start_cvpm(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        std::string bin = CVPM_CLI_BINARY;
        argv.push_back(bin.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string big_text(std::size_t bytes, char c) { return std::string(bytes, c); }

class reliability_test : public operations_fixture {
protected:
    // Packages big enough that a download and an extraction take a while.
    void add_packages(int count, const std::string& version, std::array<int, 3> date) {
        for (int id = 1; id <= count; ++id) {
            std::map<std::string, std::string> files;
            const std::string name = "pkg" + std::to_string(id);
            for (int f = 0; f < 20; ++f)
                files[name + "/lib/f" + std::to_string(f) + ".dat"] = big_text(50000, char('a' + f)) + version;
            files[name + "/templates/t.json"] = template_json("-O" + version, "", "-l" + name);
            repo.add({.id = id, .name = name, .version = version, .date = date,
                      .platforms = std::vector<std::string>{"x64"}, .files = files});
        }
    }

    // The database is whole and agrees with the disk.
    void check_consistent(const std::string& when) {
        const fs::path root = package_dir();
        const fs::path data = root / "data";
        // Every index file parses line for line.
        for (auto name : {"available.csv", "installed.csv"}) {
            if (!fs::exists(data / name)) continue;
            const auto text = read_file(data / name);
            EXPECT_EQ(local_database::count_lines(text), local_database::parse_index_text(text).size())
                << when << ": damaged " << name;
        }
        // Every registry entry's files exist; every file belongs to a package.
        std::set<std::string> owned;
        for (const auto& e : local_database::load_installed()) {
            EXPECT_TRUE(fs::exists(config::get_installed_files_list(e.id))) << when << ": no list for " << e.id;
            for (const auto& f : local_database::get_installed_files_for_package(e.id)) {
                EXPECT_TRUE(fs::exists(fs::symlink_status(f))) << when << ": missing " << f;
                owned.insert(f);
            }
        }
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path() == data) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_directory()) continue;
            EXPECT_TRUE(owned.count(it->path().string())) << when << ": stray file " << it->path();
        }
        EXPECT_FALSE(fs::exists(data / "journal.json")) << when;
        EXPECT_FALSE(fs::exists(data / "backup") && !fs::is_empty(data / "backup")) << when;
        // flags.dat is what a rebuild gives.
        if (fs::exists(data / "flags.dat")) {
            const auto flags = read_file(data / "flags.dat");
            m_compiler_flags::update_flags_data(local_database::load_installed());
            EXPECT_EQ(read_file(data / "flags.dat"), flags) << when;
        }
    }

    // A mutating command that runs recovery first.
    void recover() { EXPECT_EQ(wait_exit(start_cvpm({"flags"})), 0); }
};

}  // namespace

TEST_F(reliability_test, KilledAtRandomMomentsTheDatabaseStaysWhole) {
    add_packages(4, "1", {2024, 1, 1});
    serve();
    ASSERT_EQ(wait_exit(start_cvpm({"update"})), 0);
    // Rounds: CVPM_CRASH_ROUNDS for a longer local run.
    const int rounds = std::getenv("CVPM_CRASH_ROUNDS") ? std::atoi(std::getenv("CVPM_CRASH_ROUNDS")) : 12;
    std::mt19937 rng(12345);
    int killed = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string name = "pkg" + std::to_string(1 + round % 4);
        std::vector<std::vector<std::string>> commands = {{"install", name}, {"remove", name}};
        if (round % 3 == 2) {
            // A new release, so that the next command upgrades.
            add_packages(4, std::to_string(round), {2024, 2, round + 1});
            ASSERT_TRUE(repo.build());
            ASSERT_EQ(wait_exit(start_cvpm({"update"})), 0);
            commands = {{"install", name}, {"upgrade", name}, {"upgrade"}};
        }
        for (const auto& cmd : commands) {
            const pid_t pid = start_cvpm(cmd);
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 120000)(rng)));
            if (kill(pid, SIGKILL) == 0) ++killed;
            wait_exit(pid);
            recover();
            check_consistent("round " + std::to_string(round) + " after " + cmd[0]);
        }
    }
    RecordProperty("kills", killed);
    std::cout << "crash test: " << killed << " kill points in " << rounds << " rounds\n";
}

TEST_F(reliability_test, ConcurrentClientsLoseNoEntry) {
    add_packages(6, "1", {2024, 1, 1});
    serve();
    ASSERT_EQ(wait_exit(start_cvpm({"update"})), 0);
    for (int round = 0; round < 3; ++round) {
        std::vector<pid_t> pids;
        for (int id = 1; id <= 6; ++id) pids.push_back(start_cvpm({"install", "pkg" + std::to_string(id)}));
        for (auto pid : pids) EXPECT_EQ(wait_exit(pid), 0) << "round " << round;
        EXPECT_EQ(local_database::get_installed_count(), 6) << "round " << round;
        check_consistent("after concurrent installs");
        pids.clear();
        for (int id = 1; id <= 6; id += 2) pids.push_back(start_cvpm({"remove", "pkg" + std::to_string(id)}));
        for (auto pid : pids) EXPECT_EQ(wait_exit(pid), 0);
        EXPECT_EQ(local_database::get_installed_count(), 3);
        check_consistent("after concurrent removals");
    }
}

TEST_F(reliability_test, AnUpgradeFailingAtAnyStepKeepsTheOldVersion) {
    add_packages(1, "1", {2024, 1, 1});
    serve();
    run(operations::op_update);
    ASSERT_EQ(run(operations::op_install, "pkg1").lines.back().second, "Operation 'INSTALL' Successful!");
    add_packages(1, "2", {2024, 6, 1});
    ASSERT_TRUE(repo.build());
    run(operations::op_update);

    // A file-size limit cuts every write beyond it, like a full disk: at each
    // limit the upgrade breaks at a different step (the journal, the
    // extraction of each file, the registry, the flags file).
    signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit {};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    int failures = 0;
    for (rlim_t limit : {rlim_t(10), rlim_t(100), rlim_t(400), rlim_t(2000), rlim_t(30000), rlim_t(50000)}) {
        rlimit small = old_limit;
        small.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &small);
        auto r = run(operations::op_upgrade, "pkg1");
        setrlimit(RLIMIT_FSIZE, &old_limit);
        ASSERT_NE(r.lines.back().second, "Operation 'UPGRADE ONE' Successful!") << limit;
        ++failures;
        EXPECT_EQ(local_database::get_installed_version(1), "1") << limit;
        EXPECT_EQ(read_file(package_dir() / "pkg1" / "lib" / "f0.dat"), big_text(50000, 'a') + "1") << limit;
        recover();
        check_consistent("upgrade with limit " + std::to_string(limit));
    }
    // Without a limit it goes through.
    EXPECT_EQ(run(operations::op_upgrade, "pkg1").lines.back().second, "Operation 'UPGRADE ONE' Successful!");
    EXPECT_EQ(read_file(package_dir() / "pkg1" / "lib" / "f0.dat"), big_text(50000, 'a') + "2");
    check_consistent("after the upgrade");
}

TEST_F(reliability_test, AFullDiskFailsTheInstallCleanly) {
    add_packages(2, "1", {2024, 1, 1});
    repo.add({.id = 10, .name = "small", .files = {{"small/readme.txt", "fits"}}});
    std::string noise(1 << 20, '\0');
    std::mt19937 bits(7);
    for (auto& c : noise) c = static_cast<char>(bits());
    repo.add({.id = 11, .name = "noise", .files = {{"noise/blob", noise}}});
    serve();
    // The package directory on a small file system of its own.
    const fs::path small = home.root() / "small";
    fs::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=600k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    struct unmount_at_end {
        fs::path p;
        ~unmount_at_end() { umount2(p.c_str(), MNT_DETACH); }
    } unmount{small};
    config::set_directory((small / "cvpm").string());
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
    ASSERT_EQ(run(operations::op_install, "small").lines.back().second, "Operation 'INSTALL' Successful!");
    const auto registry = read_file(small / "cvpm" / "data" / "installed.csv");

    // 1 MB does not fit in what is left: pkg2's small archive fills the disk
    // as it is extracted, noise's as it is downloaded. Either way the reason
    // says that the disk is full, and where.
    for (const char* name : {"pkg2", "noise"}) {
        auto r = run(operations::op_install, name);
        EXPECT_EQ(r.of_kind(4), std::vector<std::string>{"Could not install " + std::string(name) + ".  Try testing login first."});
        EXPECT_EQ(r.lines.back().second, "Operation 'INSTALL' Failed");
        EXPECT_NE(r.reason.find("no space left on the device holding " + (small / "cvpm").string()), std::string::npos)
            << r.reason;
        EXPECT_EQ(read_file(small / "cvpm" / "data" / "installed.csv"), registry);
        EXPECT_FALSE(fs::exists(small / "cvpm" / name));
    }
}

// A refresh that waits on a stalled server holds no lock while it waits: a
// second client installs from the saved catalogue meanwhile, without
// "Waiting for another operation...".
TEST_F(reliability_test, AStalledRefreshDoesNotHoldOtherClients) {
    add_packages(1, "1.0", {2024, 1, 1});
    serve();
    run(operations::op_update);
    testing_support::test_server stalled({.root = repo.repo_dir(), .fault = "idle", .fault_arg = "20"});
    config::set_base_url(stalled.base_url());
    const pid_t refresh = start_cvpm({"update"});
    // The refresh has had time to start its request before the server changes back.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    config::set_base_url(server->base_url());

    const std::string err_file = (home.tmp() / "install.err").string();
    const pid_t install = fork();
    if (install == 0) {
        freopen("/dev/null", "w", stdout);
        freopen(err_file.c_str(), "w", stderr);
        execl(CVPM_CLI_BINARY, CVPM_CLI_BINARY, "install", "pkg1", static_cast<char*>(nullptr));
        _exit(127);
    }
    EXPECT_EQ(wait_exit(install), 0) << read_file(err_file);
    int status = 0;
    EXPECT_EQ(waitpid(refresh, &status, WNOHANG), 0) << "the refresh ended before the install: nothing was shown";
    EXPECT_EQ(read_file(err_file).find("Waiting for another operation"), std::string::npos) << read_file(err_file);
    EXPECT_TRUE(local_database::is_package_installed_id(1));
    kill(refresh, SIGKILL);
    wait_exit(refresh);
}

// A refresh that began first, on a slow mirror that still serves release 1.0,
// could save its answer after a later refresh had saved 2.0 and the user had
// upgraded: the list then offered 1.0 with 2.0 installed. A refresh whose
// fetch began before the saved catalogue's last write discards its answer and
// says so.
TEST_F(reliability_test, ARefreshOvertakenByALaterOneKeepsTheLaterCatalogue) {
    repo.add({.id = 1, .name = "pkg1", .version = "1.0", .date = {2024, 1, 1}, .files = {{"pkg1/x", "1"}}});
    serve();
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
    ASSERT_EQ(run(operations::op_install, "pkg1").lines.back().second, "Operation 'INSTALL' Successful!");
    scoped_temp_dir mirror;
    fs::copy(repo.repo_dir(), mirror.path() / "repo", fs::copy_options::recursive);
    const fs::path log = home.root() / "mirror.log";
    test_server slow({.root = mirror.path() / "repo", .fault = "slow_drip", .fault_arg = "25", .access_log = log});
    config::set_base_url(slow.base_url());
    const std::string err_file = (home.tmp() / "stale.err").string();
    const pid_t stale = fork();
    if (stale == 0) {
        freopen("/dev/null", "w", stdout);
        freopen(err_file.c_str(), "w", stderr);
        execl(CVPM_CLI_BINARY, CVPM_CLI_BINARY, "update", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Its request has reached the mirror: the fetch has begun.
    for (int k = 0; k < 1000 && !(fs::exists(log) && read_file(log).find("/package/index.json") != std::string::npos); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(read_file(log).find("/package/index.json"), std::string::npos);

    repo.add({.id = 1, .name = "pkg1", .version = "2.0", .date = {2025, 1, 1}, .files = {{"pkg1/x", "2"}}});
    serve();
    const auto update = run_program({CVPM_CLI_BINARY, "update"});
    ASSERT_EQ(update.exit_code, 0) << update.err;
    const auto upgrade = run_program({CVPM_CLI_BINARY, "upgrade", "pkg1"});
    ASSERT_EQ(upgrade.exit_code, 0) << upgrade.err;
    int status = 0;
    ASSERT_EQ(waitpid(stale, &status, WNOHANG), 0) << "the mirror answered before the later refresh: nothing was shown";

    EXPECT_EQ(wait_exit(stale), 0) << read_file(err_file);
    EXPECT_EQ(read_file(err_file),
              "The catalogue was saved by another refresh while this one was fetching; this one's copy is discarded\n"
              "Operation 'UPDATE' Successful!\n");
    EXPECT_EQ(std::string(package_info::text_of(local_database::load_one_available_bare_package(1).version)), "2.0");
    EXPECT_EQ(local_database::get_installed_version(1), "2.0");
    EXPECT_TRUE(local_database::updates_available().empty());
}
