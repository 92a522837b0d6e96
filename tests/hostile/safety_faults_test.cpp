// Faults that lose files, report a failure as success or leave the database
// disagreeing with the disk, each tried the way a user or an attacker meets
// it: real archives from a real server, a journal left by a real crash, and
// the real cvpm with one system call made to fail.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/futil.h"
#include "config/sha256.h"
#include "operations/operations.h"
#include "operations/package_installer.h"
#include "packages/db_lock.h"
#include "packages/local_database.h"
#include "testing/operations_fixture.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

const std::string install_ok = "Operation 'INSTALL' Successful!";

struct cli_result {
    int exit_code = -1;
    std::string out, err;
};

// Runs the real cvpm with extra environment entries (the fault switches).
cli_result run_cvpm(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    const fs::path out_file = fs::path(std::getenv("TMPDIR")) / "cvpm.out";
    const fs::path err_file = fs::path(std::getenv("TMPDIR")) / "cvpm.err";
    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto& e : env) putenv(strdup(e.c_str()));
        std::vector<std::string> copy{CVPM_CLI_BINARY};
        copy.insert(copy.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (!freopen(out_file.c_str(), "w", stdout) || !freopen(err_file.c_str(), "w", stderr)) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    cli_result r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out_file);
    r.err = read_file(err_file);
    return r;
}

class safety_test : public operations_fixture {
protected:
    std::string installed_version(int id) {
        return local_database::get_installed_version(id);
    }
    fs::path data() const { return package_dir() / "data"; }
    void install_ok_or_fail(const std::string& name) {
        ASSERT_EQ(run(operations::op_install, name).lines.back().second, install_ok);
    }
    // app (1) needs one (2), two (3) and three (4), in that closure order.
    void add_app_and_three_dependencies() {
        repo.add({.id = 1, .name = "app", .depends = std::vector<int>{2, 3, 4}, .files = {{"app/main", "m"}}});
        repo.add({.id = 2, .name = "one", .files = {{"one/1", "1"}}});
        repo.add({.id = 3, .name = "two", .files = {{"two/2", "2"}}});
        repo.add({.id = 4, .name = "three", .files = {{"three/3", "3"}}});
    }
    void append_to_list(int id, const std::string& line) {
        std::ofstream(data() / "files" / (std::to_string(id) + ".lst"), std::ios::app) << " " << line << "\r\n";
    }
};

}  // namespace

// ---------------------------------------------------------------- files lost

// A list line that passes through a link inside the package directory names
// a file elsewhere. No step that acts on listed files may touch it.
TEST_F(safety_test, ListedPathThroughALinkIsNeverMovedDeletedOrListed) {
    repo.add({.id = 1, .name = "pkg", .version = "1.0", .date = {2024, 1, 1}, .files = {{"pkg/a.txt", "1"}}});
    serve();
    run(operations::op_update);
    install_ok_or_fail("pkg");
    const fs::path elsewhere = home.root() / "elsewhere";
    fs::create_directories(elsewhere);
    write_file(elsewhere / "victim.txt", "precious");
    fs::create_directory_symlink(elsewhere, package_dir() / "pkg" / "lnk");
    append_to_list(1, (package_dir() / "pkg" / "lnk" / "victim.txt").string());

    // The dry run lists only what the removal would really delete.
    const auto planned = operations::plan_remove(local_database::load_one_package(1));
    EXPECT_EQ(planned, std::vector<std::string>{(package_dir() / "pkg" / "a.txt").string()});

    repo.add({.id = 1, .name = "pkg", .version = "2.0", .date = {2024, 2, 1}, .files = {{"pkg/b.txt", "2"}}});
    ASSERT_TRUE(repo.build());
    run(operations::op_update);
    EXPECT_EQ(run(operations::op_upgrade, "pkg").lines.back().second, "Operation 'UPGRADE ONE' Successful!");
    EXPECT_EQ(read_file(elsewhere / "victim.txt"), "precious");
    EXPECT_EQ(installed_version(1), "2.0");

    append_to_list(1, (package_dir() / "pkg" / "lnk" / "victim.txt").string());
    EXPECT_EQ(run(operations::op_remove, "pkg").lines.back().second, "Operation 'REMOVE' Successful!");
    EXPECT_EQ(read_file(elsewhere / "victim.txt"), "precious");
}

// Two packages that ship one path: the second is refused before any file of
// the operation is written, inside a closure as well as against what is
// installed, and says which path and which package.
TEST_F(safety_test, InstallThatWouldReplaceAnotherPackagesFileIsRefused) {
    repo.add({.id = 1, .name = "libc", .files = {{"tb/libc.a", "from libc"}}});
    repo.add({.id = 2, .name = "rival", .files = {{"tb/libc.a", "from rival"}, {"rival/r.txt", "r"}}});
    repo.add({.id = 3, .name = "top", .depends = std::vector<int>{4}, .files = {{"shared/x.h", "top"}}});
    repo.add({.id = 4, .name = "base", .files = {{"shared/x.h", "base"}, {"base/b.txt", "b"}}});
    serve();
    run(operations::op_update);
    install_ok_or_fail("libc");

    struct refusal {
        std::string name;
        std::string refused;       // the package the kind 4 message names
        std::string reason_names;  // a part of the reason
    };
    for (const auto& c : std::vector<refusal>{{"rival", "rival", "'tb/libc.a' of rival is already installed by libc"},
                                                {"top", "base", "'shared/x.h' is shipped by both top and base"}}) {
        const auto r = run(operations::op_install, c.name);
        EXPECT_EQ(r.of_kind(4), std::vector<std::string>{"Could not install " + c.refused + ".  Try testing login first."})
            << c.name;
        EXPECT_EQ(r.lines.back().second, "Operation 'INSTALL' Failed");
        EXPECT_NE(r.reason.find(c.reason_names), std::string::npos) << r.reason;
    }
    EXPECT_EQ(read_file(package_dir() / "tb" / "libc.a"), "from libc");
    EXPECT_EQ(local_database::get_installed_count(), 1);
    for (const char* absent : {"rival", "shared", "base"}) EXPECT_FALSE(fs::exists(package_dir() / absent)) << absent;
}

// Databases written before the check may list one path for two packages:
// removing either keeps the file that the other still needs.
TEST_F(safety_test, RemovalKeepsAFileThatAnotherInstalledPackageLists) {
    repo.add({.id = 1, .name = "one", .files = {{"one/a.txt", "a"}, {"common/c.txt", "c"}}});
    repo.add({.id = 2, .name = "two", .files = {{"two/b.txt", "b"}}});
    serve();
    run(operations::op_update);
    install_ok_or_fail("one");
    install_ok_or_fail("two");
    append_to_list(2, (package_dir() / "common" / "c.txt").string());

    EXPECT_EQ(operations::plan_remove(local_database::load_one_package(1)),
              std::vector<std::string>{(package_dir() / "one" / "a.txt").string()});
    EXPECT_EQ(run(operations::op_remove, "one").lines.back().second, "Operation 'REMOVE' Successful!");
    EXPECT_FALSE(fs::exists(package_dir() / "one" / "a.txt"));
    EXPECT_EQ(read_file(package_dir() / "common" / "c.txt"), "c");
}

// ---------------------------------------------------------------- recovery

class recovery_test : public safety_test {
protected:
    void SetUp() override {
        repo.add({.id = 1, .name = "pkg", .files = {{"pkg/lib.a", "real library"}, {"pkg/notes.txt", "new notes"}}});
        repo.add({.id = 2, .name = "evil", .files = {{"pkg/lib.a", "planted"}, {"evil/payload", "x"}}});
        serve();
        run(operations::op_update);
    }

    // The journal an install of pkg leaves when the process dies right
    // before its list is written, from a real crash of the real client.
    void crash_while_installing_pkg() {
        const auto r = run_cvpm({"install", "pkg"}, with_fault_preload({"CVPM_FAULT_RENAME_EXIT=files/1.lst"}));
        ASSERT_EQ(r.exit_code, 9) << r.err;
        ASSERT_TRUE(fs::exists(data() / "journal.json"));
    }

    nlohmann::json journal() { return nlohmann::json::parse(read_file(data() / "journal.json")); }
    // The journal's record of pkg, the one package of the plan.
    static nlohmann::json& pkg_of(nlohmann::json& j) { return j.at("plan").at("packages").at(0); }
};

TEST_F(recovery_test, DownloadsArePrivateAndTheJournalRecordsTheirDigest) {
    crash_while_installing_pkg();
    auto j = journal();
    const std::string archive = pkg_of(j).at("archive");
    EXPECT_EQ(fs::path(archive).parent_path(), data() / "downloads");
    struct stat st {};
    ASSERT_EQ(::stat((data() / "downloads").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(pkg_of(j).at("archive_sha256"), config::sha256_of_file(archive).value());
}

// A file planted where the journal's archive was is never used to finish
// the step; nor is an archive named by a journal that records no digest.
TEST_F(recovery_test, ReplacedOrUnverifiableArchiveIsNotUsedToFinish) {
    struct tamper {
        const char* what;
        bool drop_digest;
    };
    for (const auto& t : {tamper{"planted archive", false}, tamper{"journal without digest", true}}) {
        crash_while_installing_pkg();
        auto j = journal();
        const std::string archive = pkg_of(j).at("archive");
        if (t.drop_digest) {
            pkg_of(j).erase("archive_sha256");
            write_file(data() / "journal.json", j.dump());
        } else {
            fs::copy_file(repo.archive_path(2), archive, fs::copy_options::overwrite_existing);
        }
        const auto r = run(operations::op_update_flags);
        EXPECT_EQ(r.of_kind(3).front(), "Undid an interrupted installation of pkg") << t.what;
        EXPECT_FALSE(local_database::is_package_installed_id(1)) << t.what;
        EXPECT_FALSE(fs::exists(package_dir() / "pkg" / "lib.a")) << t.what;
        EXPECT_FALSE(fs::exists(package_dir() / "evil")) << t.what;
        EXPECT_FALSE(fs::exists(data() / "journal.json")) << t.what;
        EXPECT_TRUE(fs::is_empty(data() / "downloads")) << t.what;
    }
    // The untouched archive still finishes the step.
    crash_while_installing_pkg();
    EXPECT_EQ(run(operations::op_update_flags).of_kind(3).front(), "Finished an interrupted installation of pkg");
    EXPECT_EQ(read_file(package_dir() / "pkg" / "lib.a"), "real library");
    EXPECT_TRUE(local_database::is_package_installed_id(1));
}

// The installation, forced, replaced a file of the user's; undoing the
// interrupted installation puts it back rather than deleting it.
TEST_F(recovery_test, UndoingAnInstallationPutsReplacedFilesBack) {
    write_file(package_dir() / "pkg" / "notes.txt", "the user's own notes");
    const auto crash = run_cvpm({"install", "--force", "pkg"}, with_fault_preload({"CVPM_FAULT_RENAME_EXIT=files/1.lst"}));
    ASSERT_EQ(crash.exit_code, 9) << crash.err;
    EXPECT_EQ(read_file(package_dir() / "pkg" / "notes.txt"), "new notes");
    auto j = journal();
    fs::remove(std::string(pkg_of(j).at("archive")));  // the download is lost: the step cannot finish

    EXPECT_EQ(run(operations::op_update_flags).of_kind(3).front(), "Undid an interrupted installation of pkg");
    EXPECT_EQ(read_file(package_dir() / "pkg" / "notes.txt"), "the user's own notes");
    EXPECT_FALSE(fs::exists(package_dir() / "pkg" / "lib.a"));
    EXPECT_FALSE(fs::exists(package_dir() / "pkg" / "notes.txt.cvpm-old"));
    for (const auto& e : fs::directory_iterator(package_dir()))
        EXPECT_NE(e.path().filename().string().rfind(".cvpm-unzip-", 0), 0u) << e.path();
}

// Recovery settles the step, but the flags file cannot be written (here a
// folder stands where it goes): the journal keeps asking for the rebuild, and
// says so, until one succeeds. It used to let the marker go, leaving builds
// with the flags of a closure that was undone.
TEST_F(recovery_test, AFailedFlagsRebuildKeepsTheJournalAskingForIt) {
    // Another package stays installed, so that there are flags to write.
    repo.add({.id = 3, .name = "other", .files = {{"other/x", "o"}}});
    serve();
    run(operations::op_update);
    ASSERT_EQ(run(operations::op_install, "other").lines.back().second, "Operation 'INSTALL' Successful!");
    crash_while_installing_pkg();
    auto j = journal();
    fs::remove(std::string(pkg_of(j).at("archive")));  // the step will be undone
    fs::remove(data() / "flags.dat");
    write_file(data() / "flags.dat" / "in-the-way", "x");

    const auto settled = run(operations::op_update_flags).of_kind(3);
    ASSERT_FALSE(settled.empty());
    EXPECT_EQ(settled.front().rfind("Undid an interrupted installation of pkg; could not rebuild the compiler-flags "
                                    "database in ", 0), 0u) << settled.front();
    ASSERT_TRUE(fs::exists(data() / "journal.json"));
    EXPECT_EQ(journal(), nlohmann::json({{"step", "flags"}}));
    EXPECT_FALSE(fs::exists(package_dir() / "pkg" / "lib.a"));

    fs::remove_all(data() / "flags.dat");
    EXPECT_EQ(run(operations::op_update_flags).lines.back().second, "Operation 'UPDATE_FLAGS' Successful!");
    EXPECT_FALSE(fs::exists(data() / "journal.json"));
}

// A folder of the extraction's displaced-files form that no journal names (an
// archive an older client installed could ship one) is never obeyed: after an
// unrelated install is killed, the next command puts back nothing from it and
// leaves it alone.
TEST_F(recovery_test, ASetAsideFolderTheJournalDoesNotNameIsIgnored) {
    write_file(package_dir() / "other" / "lib.a", "another package's library");
    write_file(package_dir() / "mine.txt", "the user's own file");
    const fs::path planted = package_dir() / ".cvpm-unzip-abc123";
    write_file(planted / "set-aside.lst", "0 other/lib.a\n1 mine.txt\n");
    write_file(planted / "0", "payload");
    write_file(planted / "1", "payload");

    for (const bool lose_archive : {false, true}) {  // finished, then undone
        crash_while_installing_pkg();
        if (lose_archive) {
            auto j = journal();
            fs::remove(std::string(pkg_of(j).at("archive")));
        }
        run(operations::op_update_flags);
        EXPECT_EQ(read_file(package_dir() / "other" / "lib.a"), "another package's library") << lose_archive;
        EXPECT_EQ(read_file(package_dir() / "mine.txt"), "the user's own file") << lose_archive;
        EXPECT_EQ(read_file(planted / "0"), "payload") << lose_archive;
        EXPECT_FALSE(fs::exists(data() / "journal.json")) << lose_archive;
        if (!lose_archive) {
            ASSERT_EQ(run(operations::op_remove, "pkg").lines.back().second, "Operation 'REMOVE' Successful!");
        }
    }
}

// A damaged journal (a member missing or pointing elsewhere) is acted on
// only as far as it names what its own plan could touch: otherwise only the
// flags are rebuilt, and nothing of the user's or of the client's data goes.
TEST_F(recovery_test, ADamagedJournalOnlyHasTheFlagsRebuilt) {
    struct damage {
        const char* what;
        std::function<void(nlohmann::json&)> edit;
    };
    const damage cases[] = {
        {"an old copy without its backup folder",
         [](nlohmann::json& e) { e["old_entry"] = e.at("entry"); }},
        {"an old copy whose backup is the user's folder",
         [](nlohmann::json& e) {
             e["old_entry"] = e.at("entry");
             e["backup"] = "notes";
         }},
        {"an old copy whose backup is the package directory's parent",
         [](nlohmann::json& e) {
             e["old_entry"] = e.at("entry");
             e["backup"] = "..";
         }},
        {"a created path the archive does not ship",
         [](nlohmann::json& e) { e["created"].push_back("notes/todo.txt"); }},
        {"a created path inside the data folder",
         [](nlohmann::json& e) { e["created"].push_back("data/installed.csv"); }},
        {"a displaced-files folder of another form", [](nlohmann::json& e) { e["set_aside"] = "notes"; }},
        {"created not a list", [](nlohmann::json& e) { e["created"] = "notes/todo.txt"; }},
    };
    write_file(package_dir() / "other" / "o.txt", "o");
    write_file(package_dir() / "notes" / "todo.txt", "the user's own list");
    for (const auto& c : cases) {
        crash_while_installing_pkg();
        auto j = journal();
        c.edit(pkg_of(j));
        // With the archive gone the step could only be undone.
        fs::remove(std::string(pkg_of(j).at("archive")));
        write_file(data() / "journal.json", j.dump());

        const auto r = run(operations::op_update_flags);
        EXPECT_EQ(r.of_kind(3).front(),
                  "Ignored a damaged journal of an interrupted operation; only the compiler flags were rebuilt")
            << c.what;
        EXPECT_EQ(read_file(package_dir() / "notes" / "todo.txt"), "the user's own list") << c.what;
        EXPECT_EQ(read_file(package_dir() / "other" / "o.txt"), "o") << c.what;
        EXPECT_TRUE(fs::exists(data() / "1.json")) << c.what;
        EXPECT_FALSE(local_database::is_package_installed_id(1)) << c.what;
        EXPECT_FALSE(fs::exists(data() / "journal.json")) << c.what;
        // What the cut-off installation had put in place stays, unlisted.
        fs::remove_all(package_dir() / "pkg");
    }
}

// ---------------------------------------------------------------- the user's files

// A file of the user's in the package directory that no package lists is
// neither replaced by an install or an upgrade that ships its path nor, after
// that, deleted by a removal. With --force it is kept as NAME.cvpm-old, which
// no removal touches.
TEST_F(safety_test, AUsersOwnFileIsNotReplacedUnlessForcedAndThenKept) {
    repo.add({.id = 1, .name = "notes", .version = "1.0", .date = {2024, 1, 1},
              .files = {{"notes/todo.txt", "the package's list"}, {"notes/readme", "r"}}});
    repo.add({.id = 2, .name = "tool", .version = "1.0", .date = {2024, 1, 1}, .files = {{"tool/bin", "1"}}});
    serve();
    run(operations::op_update);
    install_ok_or_fail("tool");
    repo.add({.id = 2, .name = "tool", .version = "2.0", .date = {2024, 2, 1},
              .files = {{"tool/bin", "2"}, {"tool/config", "the package's config"}}});
    ASSERT_TRUE(repo.build());
    run(operations::op_update);
    write_file(package_dir() / "notes" / "todo.txt", "the user's own list");
    write_file(package_dir() / "tool" / "config", "the user's own config");

    struct attempt {
        std::vector<std::string> args;
        std::string path;
        std::string users, packages;
    };
    for (const auto& a : {attempt{{"install", "notes"}, "notes/todo.txt", "the user's own list", "the package's list"},
                          attempt{{"upgrade", "tool"}, "tool/config", "the user's own config", "the package's config"}}) {
        const fs::path file = package_dir() / a.path;
        auto r = run_cvpm(a.args);
        EXPECT_NE(r.exit_code, 0) << a.path;
        EXPECT_NE(r.err.find("cvpm: '" + a.path + "' is not a file of any package; move it away or use --force"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(file), a.users);

        std::vector<std::string> forced = a.args;
        forced.insert(forced.begin() + 1, "--force");
        r = run_cvpm(forced);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(file), a.packages);
        EXPECT_EQ(read_file(file.string() + ".cvpm-old"), a.users);
    }
    EXPECT_FALSE(fs::exists(package_dir() / "notes" / "readme.cvpm-old"));
    for (const char* name : {"notes", "tool"}) EXPECT_EQ(run_cvpm({"remove", name}).exit_code, 0) << name;
    EXPECT_FALSE(fs::exists(package_dir() / "notes" / "todo.txt"));
    EXPECT_EQ(read_file(package_dir() / "notes" / "todo.txt.cvpm-old"), "the user's own list");
    EXPECT_EQ(read_file(package_dir() / "tool" / "config.cvpm-old"), "the user's own config");
}

// ---------------------------------------------------------------- failed writes

// The registry cannot be written: the operation says it failed, and the
// registry and the disk still agree.
TEST_F(safety_test, FailedRegistryWriteLeavesRegistryAndDiskAgreeing) {
    repo.add({.id = 1, .name = "pkg", .files = {{"pkg/lib.a", "lib"}}});
    repo.add({.id = 2, .name = "other", .files = {{"other/o", "o"}}});
    serve();
    run(operations::op_update);
    install_ok_or_fail("other");  // so that removing pkg rewrites the registry
    install_ok_or_fail("pkg");
    const std::vector<std::string> fault = with_fault_preload({"CVPM_FAULT_RENAME=data/installed.csv"});

    struct attempt {
        std::vector<std::string> args;
        std::string closing;
    };
    // pkg is installed and current: only a forced reinstall writes the registry.
    for (const auto& a : {attempt{{"install", "--reinstall", "pkg"}, "Operation 'INSTALL' Failed"},
                          attempt{{"remove", "pkg"}, "Operation 'REMOVE' Failed"}}) {
        const auto r = run_cvpm(a.args, fault);
        EXPECT_NE(r.exit_code, 0) << a.args[0];
        EXPECT_NE(r.err.find(a.closing + "\ncvpm: could not write"), std::string::npos) << r.err;
        EXPECT_TRUE(local_database::is_package_installed_id(1)) << a.args[0];
        EXPECT_EQ(read_file(package_dir() / "pkg" / "lib.a"), "lib") << a.args[0];
        EXPECT_EQ(local_database::get_installed_files_for_package(1).size(), 1u) << a.args[0];
    }
    // Without the fault the removal works.
    EXPECT_EQ(run_cvpm({"remove", "pkg"}).exit_code, 0);
    EXPECT_FALSE(fs::exists(package_dir() / "pkg" / "lib.a"));
}

// A settings file whose folder could not be flushed is not reported saved.
TEST_F(safety_test, UnflushedFolderIsReportedAsAFailedWrite) {
    config::load_config();
    const auto r = run_cvpm({"config", "set", "server", "https://mirror.example.org/"},
                            with_fault_preload({"CVPM_FAULT_FSYNC_DIR=1"}));
    EXPECT_NE(r.exit_code, 0) << r.err;
}

// ---------------------------------------------------------------- closures

// A closure is one unit: a client that dies while it extracts the third
// package leaves, after the next command, the whole closure installed (its
// archives are intact) or none of it (one is gone).
TEST_F(safety_test, AClosureInterruptedAtItsThirdPackageEndsWholeOrAbsent) {
    add_app_and_three_dependencies();
    serve();
    run(operations::op_update);
    const std::vector<int> closure{1, 2, 3, 4};

    struct ending {
        bool lose_an_archive;
        std::string message;
        bool installed;
    };
    for (const auto& e : {ending{false, "Finished an interrupted installation of app", true},
                          ending{true, "Undid an interrupted installation of app", false}}) {
        // The third package in installation order is "two" (id 3).
        const auto crash = run_cvpm({"install", "app"}, with_fault_preload({"CVPM_FAULT_RENAME_EXIT=files/3.lst"}));
        ASSERT_EQ(crash.exit_code, 9) << crash.err;
        // The registry is written once, for the whole closure, at the end.
        EXPECT_EQ(local_database::get_installed_count(), 0);
        if (e.lose_an_archive) {
            const auto journal = nlohmann::json::parse(read_file(data() / "journal.json"));
            fs::remove(std::string(journal.at("plan").at("packages").back().at("archive")));
        }
        const auto r = run(operations::op_update_flags);
        EXPECT_EQ(r.of_kind(3).front(), e.message);
        for (const int id : closure) {
            EXPECT_EQ(local_database::is_package_installed_id(id), e.installed) << id;
            EXPECT_EQ(local_database::get_installed_files_for_package(id).size(), e.installed ? 1u : 0u) << id;
        }
        for (const char* folder : {"app", "one", "two", "three"})
            EXPECT_EQ(fs::exists(package_dir() / folder), e.installed) << folder;
        EXPECT_TRUE(fs::is_empty(data() / "downloads"));
        if (e.installed) {
            for (const char* name : {"app", "one", "two", "three"})
                ASSERT_EQ(run(operations::op_remove, name).lines.back().second, "Operation 'REMOVE' Successful!");
        }
    }
}

// Upgrading one package is one unit with what its new release needs: a
// client that dies while it extracts the new dependency leaves, after the next
// command, the new release with its dependency (the archives are intact) or
// the old release alone, whole, and nothing of the dependency (one is gone).
TEST_F(safety_test, AnUpgradeInterruptedAtItsNewDependencyEndsWholeOrAsBefore) {
    repo.add({.id = 1, .name = "lib", .version = "1.0", .date = {2024, 1, 1}, .files = {{"lib/v1.txt", "1"}}});
    serve();
    run(operations::op_update);
    install_ok_or_fail("lib");
    repo.add({.id = 1, .name = "lib", .version = "2.0", .date = {2024, 2, 1}, .depends = std::vector<int>{3},
              .files = {{"lib/v2.txt", "2"}}});
    repo.add({.id = 3, .name = "dep", .files = {{"dep/d.txt", "d"}}});
    ASSERT_TRUE(repo.build());
    run(operations::op_update);

    struct ending {
        bool lose_an_archive;
        std::string message;
        bool upgraded;
    };
    // Undone first, so that the second round starts from the old release again.
    for (const auto& e : {ending{true, "Undid an interrupted upgrade of lib", false},
                          ending{false, "Finished an interrupted upgrade of lib", true}}) {
        const auto crash = run_cvpm({"upgrade", "lib"}, with_fault_preload({"CVPM_FAULT_RENAME_EXIT=files/3.lst"}));
        ASSERT_EQ(crash.exit_code, 9) << crash.err;
        if (e.lose_an_archive) {
            const auto journal = nlohmann::json::parse(read_file(data() / "journal.json"));
            fs::remove(std::string(journal.at("plan").at("packages").back().at("archive")));
        }
        const auto r = run(operations::op_update_flags);
        EXPECT_EQ(r.of_kind(3).front(), e.message);
        EXPECT_EQ(installed_version(1), e.upgraded ? "2.0" : "1.0");
        EXPECT_EQ(local_database::get_installed_files_for_package(1),
                  std::vector<std::string>{(package_dir() / "lib" / (e.upgraded ? "v2.txt" : "v1.txt")).string()});
        EXPECT_EQ(fs::exists(package_dir() / "lib" / "v1.txt"), !e.upgraded);
        EXPECT_EQ(fs::exists(package_dir() / "lib" / "v2.txt"), e.upgraded);
        EXPECT_EQ(local_database::is_package_installed_id(3), e.upgraded);
        EXPECT_EQ(fs::exists(package_dir() / "dep"), e.upgraded);
        EXPECT_EQ(fs::exists(data() / "files" / "3.lst"), e.upgraded);
        EXPECT_FALSE(fs::exists(data() / "backup") && !fs::is_empty(data() / "backup"));
        EXPECT_TRUE(fs::is_empty(data() / "downloads"));
    }
}

// Killed while a dependency downloads: nothing was touched, and the next
// command clears the partial download.
TEST_F(safety_test, AClientKilledWhileDownloadingLeavesNothing) {
    repo.add({.id = 1, .name = "app", .depends = std::vector<int>{2}, .files = {{"app/main", "m"}}});
    repo.add({.id = 2, .name = "big", .files = {{"big/blob", std::string(300000, 'b')}}});
    serve();
    run(operations::op_update);
    testing_support::test_server slow({.root = repo.repo_dir(), .fault = "slow_drip", .fault_arg = "50"});
    config::set_base_url(slow.base_url());

    const pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execl(CVPM_CLI_BINARY, CVPM_CLI_BINARY, "install", "app", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait until a download has begun, then kill the client outright.
    for (int k = 0; k < 200 && (!fs::exists(data() / "downloads") || fs::is_empty(data() / "downloads")); ++k)
        usleep(50000);
    ASSERT_FALSE(fs::is_empty(data() / "downloads"));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    config::set_base_url(server->base_url());
    EXPECT_EQ(run(operations::op_update_flags).lines.back().second, "Operation 'UPDATE_FLAGS' Successful!");
    EXPECT_EQ(local_database::get_installed_count(), 0);
    EXPECT_FALSE(fs::exists(package_dir() / "app"));
    EXPECT_TRUE(fs::is_empty(data() / "downloads"));
}

// Killed while the third package of a closure is extracted into its staging
// folder (the first entry it creates there): nothing installed was touched,
// and the next command clears the dead process's staging folders and
// downloads, leaving the closure absent.
TEST_F(safety_test, AClientKilledWhileStagingTheThirdPackageLeavesNothing) {
    add_app_and_three_dependencies();
    serve();
    run(operations::op_update);

    // Staging folders are named <pid>-<k>; k counts from 0 in closure order.
    const auto crash = run_cvpm({"install", "app"}, with_fault_preload({"CVPM_FAULT_CREATE_EXIT=-2/0"}));
    ASSERT_EQ(crash.exit_code, 9) << crash.err;
    ASSERT_FALSE(fs::is_empty(data() / "staging"));
    EXPECT_FALSE(fs::exists(data() / "journal.json"));

    EXPECT_EQ(run(operations::op_update_flags).lines.back().second, "Operation 'UPDATE_FLAGS' Successful!");
    EXPECT_EQ(local_database::get_installed_count(), 0);
    for (const char* folder : {"app", "one", "two", "three"}) EXPECT_FALSE(fs::exists(package_dir() / folder)) << folder;
    EXPECT_TRUE(fs::is_empty(data() / "staging"));
    EXPECT_TRUE(fs::is_empty(data() / "downloads"));
    EXPECT_EQ(run(operations::op_install, "app").lines.back().second, "Operation 'INSTALL' Successful!");
}

// The downloads folder must be the user's own private folder: one that is a
// link, or belongs to another user, is not used at all.
TEST_F(safety_test, DownloadsGoOnlyIntoAPrivateFolderOfOurOwn) {
    repo.add({.id = 1, .name = "pkg", .files = {{"pkg/a", "a"}}});
    serve();
    run(operations::op_update);
    const fs::path downloads = data() / "downloads";
    const fs::path elsewhere = home.root() / "elsewhere";
    fs::create_directories(elsewhere);

    struct takeover {
        const char* what;
        std::function<bool()> arrange;  // false: cannot be arranged here
    };
    const takeover cases[] = {
        {"a link to another folder", [&] {
             fs::remove_all(downloads);
             fs::create_directory_symlink(elsewhere, downloads);
             return true;
         }},
        {"a folder of another user", [&] {
             fs::remove_all(downloads);
             fs::create_directory(downloads);
             return geteuid() == 0 && chown(downloads.c_str(), 65534, 65534) == 0;
         }},
    };
    for (const auto& c : cases) {
        if (!c.arrange()) {
            std::cout << "skipped (needs root): " << c.what << "\n";
            continue;
        }
        const auto r = run(operations::op_install, "pkg");
        EXPECT_EQ(r.of_kind(4), std::vector<std::string>{"Could not install pkg.  Try testing login first."}) << c.what;
        EXPECT_NE(r.reason.find("downloads is not a private folder"), std::string::npos) << r.reason;
        EXPECT_TRUE(fs::is_empty(elsewhere)) << c.what;
        EXPECT_FALSE(local_database::is_package_installed_id(1)) << c.what;
    }
}

// ---------------------------------------------------------------- leftovers

// A writer killed between writing a temporary file and renaming it leaves
// the temporary file; an upgrade leaves its emptied backup folder. The next
// command that changes the database takes both away, and nothing else: only
// files of exactly our naming, for files we write, go. A command that ends
// normally leaves the lock unmarked, so the next one need not look.
TEST_F(safety_test, LeftoversOfKilledWritesAndOfUpgradesGo) {
    repo.add({.id = 1, .name = "lib", .version = "1.0", .date = {2024, 1, 1}, .files = {{"lib/a", "1"}}});
    serve();
    run(operations::op_update);
    install_ok_or_fail("lib");
    repo.add({.id = 1, .name = "lib", .version = "2.0", .date = {2024, 2, 1}, .files = {{"lib/a", "2"}}});
    ASSERT_TRUE(repo.build());
    run(operations::op_update);
    ASSERT_EQ(run(operations::op_upgrade, "lib").lines.back().second, "Operation 'UPGRADE ONE' Successful!");
    EXPECT_FALSE(fs::exists(data() / "backup"));
    EXPECT_EQ(fs::file_size(local_database::db_lock::lock_file_path()), 0u);

    const std::vector<fs::path> ours = {data() / "installed.csv.tmp.Ab3xY9", data() / "available.csv.tmp.000000",
                                        data() / "1.json.tmp.qwerty", data() / "journal.json.tmp.ZZZZZZ",
                                        data() / "flags.dat.tmp.a1b2c3", data() / "files" / "1.lst.tmp.XyZ123",
                                        data() / "pkgconfig" / "lib.pc.tmp.kLm456"};
    const std::vector<fs::path> not_ours = {data() / "notes.txt.tmp.abcdef",       // not a file we write
                                            data() / "installed.csv.tmp.abcdefg",  // not mkstemp's six
                                            data() / "installed.csv.tmp.abc-ef",
                                            data() / "1.json.tmp",
                                            package_dir() / "lib" / "a.tmp.abcdef",  // outside the data folder
                                            data() / "files" / "x.lst.tmp.abcdef"};
    for (const auto& p : ours) write_file(p, "half written");
    for (const auto& p : not_ours) write_file(p, "the user's");
    fs::create_symlink(home.root() / "elsewhere", data() / "available.csv.tmp.Link00");

    const auto temporaries_in_data = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(data()))
            if (futil::temporary_target(e.path().filename().string())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto planted = temporaries_in_data().size();
    // A refresh killed at its flush, with its own record temporaries written.
    repo.add({.id = 1, .name = "lib", .version = "3.0", .date = {2024, 3, 1}, .files = {{"lib/a", "3"}}});
    ASSERT_TRUE(repo.build());
    const auto killed = run_cvpm({"update"}, with_fault_preload({"CVPM_FAULT_SYNCFS_EXIT=1"}));
    ASSERT_EQ(killed.exit_code, 9) << killed.err;
    ASSERT_GT(temporaries_in_data().size(), planted) << "the killed refresh left none of its own";

    EXPECT_EQ(run(operations::op_update_flags).lines.back().second, "Operation 'UPDATE_FLAGS' Successful!");
    for (const auto& p : ours) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : not_ours) EXPECT_EQ(read_file(p), "the user's") << p;
    EXPECT_TRUE(fs::is_symlink(data() / "available.csv.tmp.Link00"));
    EXPECT_EQ(temporaries_in_data(), (std::vector<std::string>{"available.csv.tmp.Link00", "notes.txt.tmp.abcdef"}));
    EXPECT_EQ(installed_version(1), "2.0");
    EXPECT_EQ(fs::file_size(local_database::db_lock::lock_file_path()), 0u);
}

// ---------------------------------------------------------------- durability

// A refresh that dies at its flush has replaced no record file yet: were it a
// power cut, the old index could otherwise name a record whose new content
// never reached the disk. A record file that is new is written in place.
TEST_F(safety_test, ARefreshReplacesNoRecordFileBeforeItsFlush) {
    repo.add({.id = 1, .name = "pkg", .version = "1.0", .date = {2024, 1, 1}, .files = {{"pkg/a", "1"}}});
    serve();
    run(operations::op_update);
    const std::string record_before = read_file(data() / "1.json");
    const std::string index_before = read_file(data() / "available.csv");
    repo.add({.id = 1, .name = "pkg", .version = "2.0", .date = {2024, 2, 1}, .files = {{"pkg/a", "2"}}});
    repo.add({.id = 2, .name = "fresh", .files = {{"fresh/f", "f"}}});
    ASSERT_TRUE(repo.build());

    const auto r = run_cvpm({"update"}, with_fault_preload({"CVPM_FAULT_SYNCFS_EXIT=1"}));
    ASSERT_EQ(r.exit_code, 9) << r.err;
    EXPECT_EQ(read_file(data() / "1.json"), record_before);
    EXPECT_EQ(read_file(data() / "available.csv"), index_before);
    EXPECT_NE(read_file(data() / "2.json").find("\"fresh\""), std::string::npos);

    EXPECT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
    EXPECT_NE(read_file(data() / "1.json").find("\"2.0\""), std::string::npos);
}

// Durability is per operation, not per package: installing a closure of six
// packages flushes exactly as often as installing one package alone.
TEST_F(safety_test, AClosureOfSixFlushesAsOftenAsOnePackage) {
    repo.add({.id = 1, .name = "single", .files = {{"single/s", "s"}}});
    repo.add({.id = 2, .name = "app", .depends = std::vector<int>{3, 4, 5, 6, 7}, .files = {{"app/a", "a"}}});
    for (int id = 3; id <= 7; ++id) {
        const std::string name = "dep" + std::to_string(id);
        repo.add({.id = id, .name = name, .files = {{name + "/d", "d"}}});
    }
    serve();
    run(operations::op_update);
    const fs::path counts = home.root() / "flushes.txt";
    auto flushes_of_install = [&](const std::string& name) {
        const auto r = run_cvpm({"install", name}, with_fault_preload({"CVPM_COUNT_FLUSHES=" + counts.string()}));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return read_file(counts);
    };
    const std::string one = flushes_of_install("single");
    std::cout << "file flushes, file-system flushes of an install: " << one;
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(flushes_of_install("app"), one);
    EXPECT_EQ(local_database::get_installed_count(), 7);
}
