// Removal as the user meets it: refused while installed packages need the
// package, --with-dependents and --force, several names as one unit, a
// package that has left the catalogue, and what info, list and check say
// about a package left without what it needs.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_test_fixture.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// mathkit needs blaslite; solver needs mathkit, so blaslite through it.
class removal_test : public cli_testing::cli_test {
protected:
    void SetUp() override {
        cli_test::SetUp();
        repo.add({.id = 4, .name = "solver", .depends = std::vector<int>{1}, .files = {{"solver/lib/libsolver.a", "s"}}});
        ASSERT_TRUE(repo.build());
        ASSERT_EQ(cvpm({"update"}).exit_code, 0);
        ASSERT_EQ(cvpm({"install", "solver"}).exit_code, 0);
    }
    fs::path pkg(const std::string& rel) const { return home.package_dir() / rel; }
    // How many fsync/fdatasync and syncfs calls a command makes.
    std::string flushes_of(const std::vector<std::string>& args) {
        const auto count = home.root() / "flushes.txt";
        const auto r = cvpm_with_env(with_fault_preload({"CVPM_COUNT_FLUSHES=" + count.string()}), args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return read_file(count);
    }
};

}  // namespace

// Every refusal names its reason and leaves every file as it was.
TEST_F(removal_test, RefusalsChangeNothing) {
    const std::string needed = "cvpm: blaslite is needed by mathkit, solver (installed); remove them too with "
                               "--with-dependents, or use --force\n";
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string err;  // the whole of standard error
    } cases[] = {
        {"needed", {"remove", "blaslite"}, "Operation 'REMOVE' Failed\n" + needed},
        {"needed, dry run", {"remove", "blaslite", "--dry-run"}, needed},
        {"needed by a package that stays", {"remove", "BLASLITE", "mathkit"},
         "Operation 'REMOVE' Failed\ncvpm: blaslite is needed by solver (installed); remove it too with "
         "--with-dependents, or use --force\n"},
        {"one name unknown", {"remove", "solver", "nosuch"},
         "Operation 'REMOVE' Failed\ncvpm: no package named 'nosuch' in the catalogue\n"},
        {"one name not installed", {"remove", "solver", "rival"}, "Operation 'REMOVE' Failed\ncvpm: rival is not installed\n"},
    };
    const auto before = disk();
    for (const auto& c : cases) {
        const auto r = cvpm(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(disk(), before) << c.what;
    }
    EXPECT_EQ(cvpm({"remove", "blaslite", "--force", "--with-dependents"}).exit_code, 2);
}

TEST_F(removal_test, DryRunsShowWhatEachFormWouldDo) {
    const auto before = disk();
    const auto with = cvpm({"remove", "blaslite", "--with-dependents", "--dry-run"});
    EXPECT_EQ(with.exit_code, 0) << with.err;
    EXPECT_EQ(with.out, "Would remove, in this order:\n  solver 1.0\n  mathkit 1.2.0\n  blaslite 0.9\n"
                        "Would delete 4 files:\n  " + pkg("solver/lib/libsolver.a").string() + "\n  " +
                            pkg("mathkit/lib/libmathkit.a").string() + "\n  " +
                            pkg("mathkit/templates/mathkit.json").string() + "\n  " +
                            pkg("blaslite/lib/libblas.a").string() + "\n");
    const auto forced = cvpm({"remove", "blaslite", "--force", "--dry-run"});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(forced.out, "Would delete 1 files:\n  " + pkg("blaslite/lib/libblas.a").string() +
                              "\nWould leave installed without what they need: mathkit, solver\n");
    EXPECT_EQ(disk(), before);
}

TEST_F(removal_test, WithDependentsRemovesThemFirstAsOneUnit) {
    const auto removed = cvpm({"remove", "blaslite", "--with-dependents"});
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.err, "Removing solver, mathkit, blaslite\nOperation 'REMOVE' Successful!\n");
    for (const char* gone : {"solver", "mathkit", "blaslite"}) EXPECT_FALSE(fs::exists(pkg(gone))) << gone;
    EXPECT_FALSE(fs::exists(pkg("data/installed.csv")));
    EXPECT_FALSE(fs::exists(pkg("data/journal.json")));
}

// Three packages named in one command cost the flushes of removing one:
// one journal, one registry write, one flags rebuild. Both removals leave
// nothing installed, so their flags rebuilds write the same.
TEST_F(removal_test, SeveralNamesAreOneUnitWithTheFlushesOfOne) {
    const auto three = flushes_of({"remove", "blaslite", "solver", "mathkit"});
    EXPECT_FALSE(fs::exists(pkg("data/installed.csv")));
    for (const char* gone : {"solver", "mathkit", "blaslite"}) EXPECT_FALSE(fs::exists(pkg(gone))) << gone;
    ASSERT_EQ(cvpm({"install", "blaslite"}).exit_code, 0);
    const auto one = flushes_of({"remove", "blaslite"});
    EXPECT_EQ(three, one);
}

// --force leaves mathkit and solver broken, and every view says so.
TEST_F(removal_test, ForceLeavesDependentsAndEveryViewNamesWhatIsMissing) {
    const auto forced = cvpm({"remove", "blaslite", "--force"});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_TRUE(forced.err.ends_with("Operation 'REMOVE' Successful!\ncvpm: warning: mathkit, solver stay installed "
                                     "without what they need; 'cvpm check' lists what is missing\n"))
        << forced.err;
    EXPECT_FALSE(fs::exists(pkg("blaslite")));

    EXPECT_NE(cvpm({"info", "mathkit"}).out.find("\nDependencies: blaslite\nMissing: blaslite\n"), std::string::npos);
    const auto list = nlohmann::json::parse(cvpm({"list", "--json"}).out);
    for (const auto& p : list) {
        if (p["name"] == "mathkit" || p["name"] == "solver")
            EXPECT_EQ(p["missing_dependencies"], nlohmann::json::array({"blaslite"})) << p["name"];
        else
            EXPECT_FALSE(p.contains("missing_dependencies")) << p["name"] << ": not installed";
    }
    const auto check = cvpm({"check"});
    EXPECT_EQ(check.exit_code, 1);
    EXPECT_EQ(check.out, "mathkit needs blaslite, which is not installed\nsolver needs blaslite, which is not installed\n");
    const auto as_json = cvpm({"check", "--json"});
    EXPECT_EQ(as_json.exit_code, 1);
    EXPECT_EQ(nlohmann::json::parse(as_json.out)[0],
              (nlohmann::json{{"package", "mathkit"}, {"problem", "missing_dependency"}, {"subject", "blaslite"},
                              {"message", "mathkit needs blaslite, which is not installed"}}));
}

// check names every kind of damage; a package the catalogue dropped is still
// removed, from the record kept for it.
TEST_F(removal_test, CheckNamesTheDamageAndADroppedPackageIsStillRemoved) {
    fs::remove(pkg("mathkit/lib/libmathkit.a"));
    fs::remove(pkg("data/files/4.lst"));
    repo.remove(4);
    ASSERT_TRUE(repo.build());
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    const auto check = cvpm({"check"});
    EXPECT_EQ(check.exit_code, 1);
    EXPECT_EQ(check.out, "mathkit is missing its file " + pkg("mathkit/lib/libmathkit.a").string() +
                             "\nsolver is installed but has no list of its files (" + pkg("data/files/4.lst").string() +
                             ")\nsolver is no longer in the catalogue\n");

    const auto removed = cvpm({"remove", "solver"});
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(cvpm({"list", "--installed"}).out, "Installed Packages\n\n i blaslite - 0.9\n i mathkit - 1.2.0\n");
}

// Nothing wrong: check says nothing and succeeds; --json prints an empty array.
TEST_F(removal_test, AWholeSetChecksSilently) {
    const auto check = cvpm({"check"});
    EXPECT_EQ(check.exit_code, 0);
    EXPECT_EQ(check.out + check.err, "");
    EXPECT_EQ(nlohmann::json::parse(cvpm({"check", "--json"}).out), nlohmann::json::array());
}
