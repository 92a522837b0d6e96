/*
 * Tests the pkg-config files. One table checks names, one case checks a single package's exact
 * file text with its escapes, and the rest check how the full flags rebuild writes and deletes .pc
 * files. Records are added through the fixture. rebuild() runs update_flags_data over the
 * installed list, which writes flags.dat as well as the .pc files.
 */
#include "flags/pkg_config.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "flags/compiler_flags.h"
#include "flags/flags_test_fixture.h"

namespace fs = std::filesystem;
using flags_test::template_text;
using namespace m_compiler_flags;
using testing_support::read_file;

namespace {

struct pkg_config_test : flags_test::fixture {
    bool rebuild() { return update_flags_data(local_database::load_installed()); }
    fs::path folder() const { return fs::path(pkg_config_folder()); }
    // Sorted so that comparisons do not depend on the order of directory iteration. The iterator
    // throws if the folder is missing.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

// Bytes of 0x80 and above pass because the control check compares unsigned values. ".." is refused
// anywhere in a name, as in "a..b".
TEST(pkg_config_name, OnlyNamesThatAreFileNamesAndModuleNames) {
    struct row {
        const char* name;
        bool ok;
    } rows[] = {
        {"matrixkit", true}, {"plotline-classic", true}, {"lib_x.2", true}, {"caf\xC3\xA9", true},
        {"", false},         {"a/b", false},             {"..", false},    {"a..b", false},
        {"two words", false}, {"tab\tname", false},      {"line\nend", false}, {"del\x7f", false},
        {"a,b", false},      {"a<2", false},             {"a>=1", false},  {"not!", false},
    };
    for (const auto& r : rows) EXPECT_EQ(is_pkg_config_name(r.name), r.ok) << r.name;
}

TEST_F(pkg_config_test, FileOfAPackageWithEscapes) {
    add({.id = 2, .name = "vm", .files = {"vm/include/vm.mod"}});
    add({.id = 3, .name = "two words"});
    add({.id = 4, .name = "gone", .installed = false});
    add({.id = 1, .name = "mk", .depends = std::vector<std::int32_t>{2, 3, 4},
         .files = {"mk/my include/mk.h", "mk/include/mk.mod", "mk/lib/libmk.a"},
         .template_json = template_text("-O2 -DQ=\"a\" -fopenmp", "-DHASH=#1 -std=c11 -O2 -U OLD -pthread",
                                        "-lmk -lvm -fopenmp"),
         .description = "Dense #1 matrices\nLibs: -lforged"});
    // Looking up "MK" finds the record "mk", and the answer gives the stored spelling.
    const auto answer = pkg_config_for("MK");
    ASSERT_TRUE(answer.text) << answer.why_not;
    EXPECT_EQ(answer.name, "mk");
    // Worked: module folders come before header folders, so mk/include precedes "mk/my include"
    // although the .h file is listed first. Requires keeps "gone" (not installed) and drops "two
    // words" (not a module name). The description's newline becomes a blank and "#" becomes "\#".
    // The blank in "-U OLD" stays unescaped because only folder names get blanks escaped. The
    // Fortran-only -fopenmp is appended after the C consumer flags in Cflags.
    const auto r = root();
    // Requires names every dependency that can be a module, installed or not,
    // so that pkg-config itself says which one is missing. Cflags keeps what
    // every compile of a consumer needs, C or Fortran; the template's other C
    // flags are the variable cflags.
    EXPECT_EQ(*answer.text,
              "# Written by cvpm at every flags rebuild; changes made here are lost.\n"
              "fortran_flags=-I" + r + "mk/include -I" + r + "mk/my\\ include -O2 -DQ=\\\"a\\\" -fopenmp\n"
              "cflags=-std=c11 -O2\n"
              "\n"
              "Name: mk\n"
              "Description: Dense \\#1 matrices Libs: -lforged\n"
              "Version: 1.1\n"
              "Requires: vm, gone\n"
              "Cflags: -I" + r + "mk/include -I" + r + "mk/my\\ include -DHASH=\\#1 -U OLD -pthread -fopenmp\n"
              "Libs: -L" + r + "mk/lib -lmk -lvm -fopenmp\n");
    // A record that is not installed gets no text.
    EXPECT_FALSE(pkg_config_for("gone").text);
    EXPECT_EQ(pkg_config_for("gone").why_not, "no package named 'gone' is installed");
}

TEST_F(pkg_config_test, EveryRebuildKeepsOneFilePerInstalledPackage) {
    add({.id = 1, .name = "mk", .depends = std::vector<std::int32_t>{2}, .files = {"mk/lib/libmk.a"},
         .template_json = template_text("-O2", "", "-lmk")});
    add({.id = 2, .name = "vm", .files = {"vm/lib/libvm.a"}});
    add({.id = 3, .name = "two words"});
    add({.id = 4, .name = "old"});
    ASSERT_TRUE(rebuild());
    // flags.dat keeps the template's flags only, as the environment reads them.
    EXPECT_EQ(read_file(config::get_package_flags_data_file()), "   1|mk|x64|-O2||-lmk\r\n");
    // "old" has no files yet still gets a file, while "two words" gets none.
    EXPECT_EQ(files(), (std::vector<std::string>{"mk.pc", "old.pc", "vm.pc"}));
    EXPECT_EQ(read_file(folder() / "mk.pc"), *pkg_config_for("mk").text);
    EXPECT_EQ(names_without_pkg_config_file(local_database::load_installed()),
              std::vector<std::string>{"two words"});
    // A direct call still reports the skipped name even though no file content changes.
    local_database::record_cache records;
    EXPECT_EQ(update_pkg_config_files(local_database::load_installed(), records).skipped_names,
              std::vector<std::string>{"two words"});

    // A package that is gone loses its file; files that are not pkg-config
    // files are not ours to delete.
    testing_support::write_file(folder() / "notes.txt", "mine");
    // notes.txt survives the next rebuild because only .pc files are deleted.
    ASSERT_TRUE(local_database::remove_from_installed(4));
    ASSERT_TRUE(rebuild());
    EXPECT_EQ(files(), (std::vector<std::string>{"mk.pc", "notes.txt", "vm.pc"}));

    // Nothing installed: the flags file is emptied and so is the folder.
    ASSERT_TRUE(local_database::save_installed({}));
    // The folder already exists, so an empty installed list still runs the cleanup and removes
    // every .pc file.
    ASSERT_TRUE(rebuild());
    EXPECT_EQ(files(), (std::vector<std::string>{"notes.txt"}));
}

TEST_F(pkg_config_test, AFolderThatCannotBeMadeFailsTheRebuild) {
    add({.id = 1, .name = "mk", .template_json = template_text("", "", "-lmk")});
    // A regular file at the folder's path stops the folder from being made, so the rebuild reports
    // failure.
    testing_support::write_file(folder(), "a file where the folder belongs");
    EXPECT_FALSE(rebuild());
    // flags.dat is still written although the pkg-config step failed.
    EXPECT_EQ(read_file(config::get_package_flags_data_file()), "   1|mk|x64|||-lmk\r\n");
}
