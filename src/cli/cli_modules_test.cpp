// Modulefiles and "cvpm env" from the real cvpm, read by Debian's Lmod, sh
// and fish: kept once asked for, following installs and removals, and
// leaving every catalogue text (and every folder name of an archive) a text.
#include "cli/cli_test_fixture.h"

namespace fs = std::filesystem;
using namespace cli_testing;

namespace {

// A fixture that adds three helpers: the modules folder, a shell with Lmod loaded, and a sorted
// listing of files.
class modules_test : public cli_test {
protected:
    // The folder that "module-path" prints and "modules" fills. The tests expect it to be absent
    // until "modules" has been run.
    fs::path modules() const { return home.package_dir() / "data" / "modules"; }
    // A bash with Lmod's module command, the modulefiles in use, then command.
    program_result lmod(const std::string& command) const {
        // Bash gets the folder as $0, so the path reaches "module use" as a quoted argument and is
        // not spliced into the script. Sourcing Lmod's bash init first is what defines the module
        // command.
        return run_program({"bash", "-c",
                            ". /usr/share/lmod/lmod/init/bash && module use \"$0\" && " + command,
                            modules().string()});
    }
    // Returns the relative paths of regular files under top, sorted so that comparisons do not
    // depend on the order of directory iteration. A missing top gives an empty list rather than an
    // exception.
    std::vector<std::string> files_below(const fs::path& top) const {
        std::vector<std::string> out;
        if (!fs::exists(top)) return out;
        for (const auto& e : fs::recursive_directory_iterator(top))
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), top).string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

// Steps run in order, and each depends on what the previous one left installed or written.
TEST_F(modules_test, ModulefilesAreKeptOnceAskedForAndFollowInstallsAndRemovals) {
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    ASSERT_EQ(cvpm({"install", "mathkit"}).exit_code, 0);
    // Nothing new appears for users who never asked.
    EXPECT_FALSE(fs::exists(modules()));
    // This runs before any modulefile exists. The path still goes to standard output, while
    // standard error carries a hint that names "cvpm modules".
    const auto path = cvpm({"module-path"});
    EXPECT_EQ(path.out, modules().string() + "\n");
    EXPECT_NE(path.err.find("cvpm modules"), std::string::npos);

    const auto made = cvpm({"modules"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // Each installed package gets one name/version.lua file. That includes blaslite, which arrived
    // along with mathkit.
    EXPECT_EQ(files_below(modules()), (std::vector<std::string>{"blaslite/0.9.lua", "mathkit/1.2.0.lua"}));
    // The printf joins the root, the lib path and the terse module list with "|", so one string
    // comparison checks all three.
    const auto loaded = lmod("module load mathkit && printf '%s|%s|%s' \"$MATHKIT_ROOT\" \"$MATHKIT_LIB\" "
                             "\"$(module -t list 2>&1 | tr '\\n' ' ')\"");
    EXPECT_EQ(loaded.exit_code, 0) << loaded.err;
    EXPECT_EQ(loaded.out, (home.package_dir() / "mathkit").string() + "|" + (home.package_dir() / "mathkit/lib").string() +
                              "|blaslite/0.9 mathkit/1.2.0 ")
        << loaded.err;

    // Once modulefiles have been asked for, a removal deletes the package's modulefile and its
    // now-empty name folder.
    ASSERT_EQ(cvpm({"remove", "mathkit"}).exit_code, 0);
    EXPECT_EQ(files_below(modules()), std::vector<std::string>{"blaslite/0.9.lua"});
    EXPECT_FALSE(fs::exists(modules() / "mathkit"));
    ASSERT_EQ(cvpm({"remove", "blaslite"}).exit_code, 0);
    EXPECT_EQ(files_below(modules()), std::vector<std::string>{});
}

TEST_F(modules_test, HostileCatalogueTextsAndFolderNamesStayTextInModulefilesAndEnvLines) {
    const fs::path marker = home.root() / "injected";
    const std::string m = marker.string();
    // The text mixes Lua bracket closers, a string-breaking quote with os.execute, and shell
    // substitutions and backticks. If any one of them were evaluated, it would create the marker
    // file.
    const std::string description = "Line ]] one\n\"); os.execute(\"touch " + m + "\") --[[\n'$(touch " + m +
                                    ")' `touch " + m + "` \\\" end";
    repo.add({.id = 7, .name = "evil", .version = "2.0",
              .depends = std::vector<int>{2},
              .homepage = "https://example.org/\"]]..os.execute('touch " + m + "')..[[",
              .description = description,
              .files = {{"evil/include/evil.h", "int evil;"},
                        {"evil/inc:/tmp/elsewhere/include/x.h", "colon"},
                        {"evil/lib/libevil.so.1", "so"},
                        {"evil/bin/evil-tool", "#!/bin/sh\n"}}});
    // A version that would be a path out of the modules folder.
    repo.add({.id = 8, .name = "climber", .version = "../../../../escape", .files = {{"climber/x.h", "c"}},
              .url = "package/archives/climber.zip"});
    // The repository must rebuild before update, so that the catalogue fetched next holds evil and
    // climber.
    ASSERT_TRUE(repo.build());
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    // Asked for before the install, so the install itself must write the new modulefiles.
    ASSERT_EQ(cvpm({"modules"}).exit_code, 0);
    const auto installed = cvpm({"install", "evil", "climber"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    const auto path = cvpm({"module-path"});
    EXPECT_EQ(path.out, modules().string() + "\n");
    // Climber gets a warning instead of a file. The checks on escape.lua confirm that nothing was
    // written above the modules folder.
    EXPECT_NE(path.err.find("cvpm: warning: no modulefile for 'climber'"), std::string::npos) << path.err;
    EXPECT_EQ(files_below(modules()), (std::vector<std::string>{"blaslite/0.9.lua", "evil/2.0.lua"}));
    EXPECT_FALSE(fs::exists(home.package_dir() / "escape.lua"));
    EXPECT_FALSE(fs::exists(home.root() / "escape.lua"));

    // Lmod reads the description back whole and runs nothing of it.
    const auto help = lmod("module help evil 2>&1; module whatis evil 2>&1; module load evil && "
                           "printf '%s\\n%s\\n%s\\n' \"$CPATH\" \"$LD_LIBRARY_PATH\" \"$PATH\"");
    EXPECT_EQ(help.exit_code, 0) << help.out << help.err;
    EXPECT_FALSE(fs::exists(marker)) << help.out;
    // Each fragment must come back literally, which shows the quoting survived Lmod's reading.
    for (const char* line : {"Line ]] one", "'$(touch", "\\\" end"})
        EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;
    const std::string root = (home.package_dir() / "evil").string();
    // The trailing newline and colon anchor each value. CPATH must be exactly the include folder,
    // and the bin folder must lead PATH.
    EXPECT_NE(help.out.find(root + "/include\n"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find(root + "/lib\n"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find(root + "/bin:"), std::string::npos) << help.out;
    // The folder with ":" would have added /tmp/elsewhere/include.
    EXPECT_EQ(help.out.find("elsewhere"), std::string::npos) << help.out;

    // The same through cvpm env, for sh and fish.
    const auto sh = run_program({"sh", "-c", "eval \"$(\"$0\" env evil)\" && printf '%s|%s' \"$CPATH\" \"$EVIL_ROOT\"",
                                 CVPM_CLI_BINARY});
    EXPECT_EQ(sh.exit_code, 0) << sh.err;
    EXPECT_EQ(sh.out, root + "/include|" + root);
    // "string collect" keeps fish from splitting cvpm's output into lines before eval.
    const auto fish = run_program({"fish", "--no-config", "-c",
                                   "eval (" + std::string(CVPM_CLI_BINARY) +
                                       " env evil --fish | string collect); printf '%s|%s' \"$CPATH\" \"$EVIL_ROOT\""});
    EXPECT_EQ(fish.exit_code, 0) << fish.err;
    EXPECT_EQ(fish.out, root + "/include|" + root);
    EXPECT_FALSE(fs::exists(marker));

    // An unknown name writes nothing to standard output, so an eval of its output changes nothing.
    const auto unknown = cvpm({"env", "nosuch"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("no package named 'nosuch' is installed"), std::string::npos);
}
