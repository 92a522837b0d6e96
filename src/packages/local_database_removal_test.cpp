/*
 * Tests of installed-file removal, each run in the fresh package directory that database_test sets
 * up. Every case creates real files and writes an installed-files list for one package id with
 * save_installed_files_for_package. It then calls delete_installed_files_for_package and checks
 * the filesystem. The cases cover pruning folders left empty, keeping the package and data
 * directories, paths that leave the package directory by name, by "..", or through a linked
 * folder, and an id that has no list.
 */
#include "packages/local_database.h"
#include "packages/local_database_test_support.h"

namespace local_database {
namespace {

namespace fs = std::filesystem;
using local_database_testing::database_test;

class package_removal : public database_test {
protected:
    // A file with content, its folders created.
    fs::path file(const fs::path& p) {
        // database_test::write creates the parent folders first, so a path at any depth can be
        // given.
        write(p, "content of " + p.filename().string());
        return p;
    }
    void list_files(std::int32_t id, const std::vector<fs::path>& paths) {
        std::vector<std::string> lines;
        for (const auto& p : paths) lines.push_back(p.string());
        // A failed ASSERT here only ends this helper, not the calling test, so a test would go on
        // with a list that was never saved.
        ASSERT_TRUE(save_installed_files_for_package(id, lines));
    }
};

TEST_F(package_removal, deletes_listed_files_and_the_folders_they_leave_empty) {
    const fs::path pkg = base_dir() / "mylib";
    const auto a = file(pkg / "lib" / "deep" / "a.a");
    const auto b = file(pkg / "include" / "b.h");
    const auto kept = file(pkg / "include" / "user_notes.txt");  // not listed
    const auto top = file(base_dir() / "top.txt");                 // directly in the package directory
    // missing.a is listed but never created: a listed file that is already gone must not stop the
    // others from being deleted.
    list_files(7, {a, b, pkg / "lib" / "missing.a", top});

    delete_installed_files_for_package(7);

    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_FALSE(fs::exists(top));
    // Removing a.a empties deep and then lib, so both go; include still holds user_notes.txt, so
    // the climb stops there.
    EXPECT_FALSE(fs::exists(pkg / "lib"));  // emptied: removed with its subfolder
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(pkg / "include"));
    EXPECT_TRUE(fs::is_directory(base_dir()));
    EXPECT_TRUE(fs::is_directory(data_dir()));
    // The list file itself is removed once the files are gone.
    EXPECT_FALSE(fs::exists(config::get_installed_files_list(7)));
}

TEST_F(package_removal, never_removes_the_package_directory_or_the_database) {
    // A damaged list that names the client's own files and the package's only
    // file directly in the package directory.
    const auto registry = file(data_dir() / "installed.csv");
    // The list's own path is listed for id 3, yet the list must only go by the normal removal step
    // that follows the file deletions.
    const fs::path list = config::get_installed_files_list(3);
    const auto only = file(base_dir() / "only.txt");
    list_files(3, {registry, list, only});

    delete_installed_files_for_package(3);
    EXPECT_TRUE(fs::exists(registry));
    EXPECT_FALSE(fs::exists(only));
    EXPECT_FALSE(fs::exists(list));  // the list itself goes, as for every removal
    EXPECT_TRUE(fs::is_directory(data_dir()));
    EXPECT_TRUE(fs::is_directory(base_dir()));
}

TEST_F(package_removal, stays_inside_the_package_directory) {
    const fs::path outside = home.root() / "outside";
    const auto victim = file(outside / "victim.txt");
    const auto target = file(outside / "target.txt");
    const auto victim_via_link = file(outside / "dir" / "victim2.txt");
    const fs::path pkg = base_dir() / "pkg";
    fs::create_directories(pkg);
    // Both links sit inside pkg but point outside it.
    fs::create_symlink(target, pkg / "link_to_file");
    fs::create_symlink(outside / "dir", pkg / "link_to_dir");
    const auto own = file(pkg / "own.txt");
    fs::create_directories(pkg / "listed_dir");

    list_files(5, {
                      victim,                                      // outside, named directly
                      pkg / ".." / ".." / "outside" / "victim.txt",  // escapes with ..
                      pkg / "link_to_dir" / "victim2.txt",          // escapes through a linked folder
                      pkg / "link_to_file",                         // a link: removed itself
                      pkg / "listed_dir",                           // folders are never deleted by name
                      "relative/own.txt",                           // not a full path
                      own,
                  });
    delete_installed_files_for_package(5);

    EXPECT_TRUE(fs::exists(victim));
    EXPECT_TRUE(fs::exists(victim_via_link));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_FALSE(fs::exists(fs::symlink_status(pkg / "link_to_file")));
    // Only a path through link_to_dir was listed, not the link, so the link stays.
    EXPECT_TRUE(fs::is_symlink(pkg / "link_to_dir"));
    // The folder is empty, but nothing inside it was removed, so it is not pruned either.
    EXPECT_TRUE(fs::is_directory(pkg / "listed_dir"));
    EXPECT_FALSE(fs::exists(own));
    EXPECT_FALSE(fs::exists(config::get_installed_files_list(5)));
}

// No list was ever saved for id 9.
TEST_F(package_removal, a_package_without_a_list_deletes_nothing) {
    const auto f = file(base_dir() / "pkg" / "f.txt");
    delete_installed_files_for_package(9);
    EXPECT_TRUE(fs::exists(f));
}

}  // namespace
}  // namespace local_database
