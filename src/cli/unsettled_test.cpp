// What the command line says when Ctrl-C or a crash meets an operation: a
// Ctrl-C once the plan is committed does not turn a finished install into a
// cancelled one, and read-only commands say that a journal waits.
#include <filesystem>

#include <gtest/gtest.h>

#include "cli/cli_test_fixture.h"

namespace fs = std::filesystem;
using namespace testing_support;
using cli_testing::cli_test;

// Ctrl-C pressed as the install writes its plan undoes it; pressed as it
// writes the registry, which commits it, changes nothing: the install ends as
// it ended.
TEST_F(cli_test, CtrlCBeforeTheCommitCancelsAndAfterItIsIgnored) {
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    const fs::path registry = home.package_dir() / "data" / "installed.csv";
    const struct {
        const char* pressed_at;  // the file whose rename the Ctrl-C comes just before
        int status;
        std::string last_line;
        bool installed;
    } cases[] = {
        {"journal.json", 130, "cvpm: cancelled", false},
        {"installed.csv", 0, "Operation 'INSTALL' Successful!", true},
    };
    for (const auto& c : cases) {
        const auto r = cvpm_with_env(with_fault_preload({std::string("CVPM_SIGINT_RENAME=") + c.pressed_at}), {"install", "blaslite"});
        EXPECT_EQ(r.exit_code, c.status) << c.pressed_at << "\n" << r.err;
        EXPECT_EQ(last_line(r.err), c.last_line) << c.pressed_at << "\n" << r.err;
        EXPECT_EQ(fs::exists(home.package_dir() / "blaslite" / "lib" / "libblas.a"), c.installed) << c.pressed_at;
        EXPECT_EQ(fs::exists(registry), c.installed) << c.pressed_at;
    }
}

// A client killed in the middle of an install, as it commits: read-only
// commands change nothing but say so on standard error; check settles it.
// The archives went once everything was in place, so the installation is
// undone, whole, rather than extracted again.
TEST_F(cli_test, ReadOnlyCommandsSayAJournalWaitsAndCheckSettlesIt) {
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    const auto crashed = cvpm_with_env(with_fault_preload({"CVPM_FAULT_RENAME_EXIT=installed.csv"}), {"install", "mathkit"});
    ASSERT_EQ(crashed.exit_code, 9);
    const fs::path journal = home.package_dir() / "data" / "journal.json";
    ASSERT_TRUE(fs::exists(journal));

    const std::string note = "cvpm: an installation of mathkit is in progress or was interrupted; the next install, "
                             "remove, upgrade, update or check settles it\n";
    const auto before = disk();
    for (const auto& args : std::vector<std::vector<std::string>>{{"list", "--installed"},
                                                                  {"-q", "list"},
                                                                  {"info", "mathkit"},
                                                                  {"search", "mathkit"},
                                                                  {"flags", "mathkit", "--link"},
                                                                  {"pkg-config-path"}}) {
        const auto r = cvpm(args);
        EXPECT_TRUE(r.err.starts_with(note)) << args[0] << ": " << r.err;
        EXPECT_EQ(disk(), before) << args[0] << " must stay read-only";
    }

    EXPECT_TRUE(fs::is_empty(home.package_dir() / "data" / "downloads"));

    const auto check = cvpm({"check"});
    EXPECT_EQ(check.err, "Undid an interrupted installation of mathkit\n");
    EXPECT_EQ(check.exit_code, 0) << check.out;
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(home.package_dir() / "mathkit"));
    EXPECT_FALSE(fs::exists(home.package_dir() / "blaslite"));
    const auto list = cvpm({"list", "--installed"});
    EXPECT_EQ(list.out, "Installed Packages\n\n");
    EXPECT_EQ(list.err, "Operation 'LIST' Successful!\n");
    EXPECT_EQ(cvpm({"install", "mathkit"}).exit_code, 0);
}

// A removal of several packages killed as it writes the registry, or later,
// as the flags rebuild that ends it writes the flags file (by then every file
// is deleted, but nothing is flushed yet): the journal still names all of
// them, and the next command finishes all of them.
TEST_F(cli_test, AnInterruptedRemovalOfSeveralPackagesIsFinishedWhole) {
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    // rival stays, so that the removal rewrites the registry.
    ASSERT_EQ(cvpm({"install", "rival"}).exit_code, 0);
    for (const char* killed_at : {"installed.csv", "flags.dat"}) {
        ASSERT_EQ(cvpm({"install", "mathkit"}).exit_code, 0) << killed_at;
        const auto crashed = cvpm_with_env(with_fault_preload({std::string("CVPM_FAULT_RENAME_EXIT=") + killed_at}),
                                           {"remove", "blaslite", "mathkit"});
        ASSERT_EQ(crashed.exit_code, 9) << killed_at;
        EXPECT_TRUE(cvpm({"list"}).err.starts_with(
            "cvpm: a removal of blaslite, mathkit is in progress or was interrupted; the next install, remove, "
            "upgrade, update or check settles it\n"))
            << killed_at;

        const auto check = cvpm({"check"});
        EXPECT_EQ(check.err, "Finished an interrupted removal of blaslite, mathkit\n") << killed_at;
        EXPECT_EQ(check.exit_code, 0) << killed_at << check.out;
        EXPECT_EQ(cvpm({"list", "--installed"}).out, "Installed Packages\n\n i rival - 1.0\n") << killed_at;
        EXPECT_FALSE(fs::exists(home.package_dir() / "mathkit")) << killed_at;
        EXPECT_FALSE(fs::exists(home.package_dir() / "blaslite")) << killed_at;
        EXPECT_EQ(read_file(home.package_dir() / "data" / "flags.dat").find("mathkit"), std::string::npos) << killed_at;
    }
}
