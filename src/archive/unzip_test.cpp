/*
 * Tests for m_unzip::unzip, the staged stage/place pair, verify_zip and list_entries. Each test
 * runs in a temporary home that holds a package folder, its protected data folder (with a registry
 * line and the installed-files list), and a sibling "outside" folder with a secret file that no
 * extraction may touch. Refusals and failed writes are judged by snapshot(): the whole tree is
 * captured before the call and must compare equal after it. The hostile_cases() table feeds both
 * the direct test and the staged test, so both paths must refuse the same archives, each for the
 * same reason text.
 */
#include "archive/unzip.h"
#include "archive/staged_unzip.h"

#include "archive/test_zips.h"
#include "testing/temp_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace archive_testing;
using testing_support::read_file;
using testing_support::write_file;

// Everything below root: each path with its kind and content (file bytes or
// link target), links not followed. Two equal snapshots mean nothing was
// created, changed or removed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keys are paths relative to root, so two snapshots of the same tree compare equal with ==
    // whatever order the iteration took.
    std::map<std::string, std::string> out;
    // With default options the iterator does not descend through directory links, so a link
    // pointing outside is recorded rather than walked into.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        const std::string key = it->path().lexically_relative(root).string();
        // The link's target is part of the value, so a link that was retargeted counts as a change
        // even though its name stayed the same.
        if (fs::is_symlink(status)) out[key] = "link " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status)) out[key] = "folder";
        else if (fs::is_regular_file(status)) out[key] = "file " + read_file(it->path());
        else out[key] = "other";
    }
    return out;
}

std::string random_bytes(std::size_t n) {
    // The fixed seed gives the same bytes on every run. The bytes barely compress, so an archive
    // holding n of them is still roughly n bytes long.
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// One refusal case. reason must appear in the error text. edit runs after the zip is written and
// may patch the archive or prepare the disk.
struct hostile {
    const char* label;
    std::vector<zip_item> items;
    const char* reason;  // part of the refusal, so a broken fixture cannot pass by accident
    std::function<void()> edit = {};
    // refused for what is on disk, not for the archive alone
    bool on_disk = false;
};

class unzip_test : public ::testing::Test {
protected:
    testing_support::temp_home home;
    fs::path pkg = home.package_dir();
    fs::path data = pkg / "data";
    // The list lives inside the protected data folder. The extraction may write it there, but no
    // archive entry may land there.
    fs::path list = data / "files" / "7.lst";
    fs::path outside = home.root() / "outside";
    fs::path zip = home.tmp() / "package.zip";
    m_unzip::unzip_limits limits;
    std::string why;

    void SetUp() override {
        fs::create_directories(data / "files");
        // This registry line is compared byte for byte after extractions, to show the data folder
        // was left alone.
        write_file(data / "installed.csv", "  7,2024,01,02, 1.0\r\n");
        write_file(outside / "secret.txt", "secret");
    }

    int extract() {
        why.clear();
        // Both folders are passed with a trailing "/". The test that replaces existing files
        // passes them without one and expects the same list.
        return m_unzip::unzip(zip.string(), pkg.string() + "/", list.string(), data.string() + "/", limits, &why);
    }

    // The list as it must read: full paths, CR LF after every line.
    std::string listed(std::initializer_list<std::string> paths) const {
        std::string text;
        // Each line is the package folder, a "/", the relative path and CR LF. No paths gives an
        // empty string, which the empty-archive test expects.
        for (const auto& p : paths) text += pkg.string() + "/" + p + "\r\n";
        return text;
    }

    bool displaced_folder_left() const {
        // Only the top level of the package folder is searched, since that is where
        // displaced-files folders are made.
        for (const auto& e : fs::directory_iterator(pkg))
            if (e.path().filename().string().starts_with(".cvpm-unzip-")) return true;
        return false;
    }

    // The case's entries after a harmless one: refusing the whole archive
    // means that one is not written either.
    void write_hostile_zip(const hostile& c) {
        // The harmless entry comes first. Because every header is checked before anything is
        // written, the snapshot comparison shows good.txt was never created.
        std::vector<zip_item> items = {file("good.txt", "good")};
        items.insert(items.end(), c.items.begin(), c.items.end());
        write_zip(zip, items, /*compress=*/true);
        // The edit runs after the zip is written, so it can rewrite bytes of the archive or plant
        // links and files in the package folder.
        if (c.edit) c.edit();
    }

    // Every archive here is refused whole, for the reason given.
    std::vector<hostile> hostile_cases() {
        const std::string out = outside.string();
        std::string deep;
        // Forty "../" components go far above any real root, to check that the refusal is about
        // the name itself and not about how deep the path would climb.
        for (int i = 0; i < 40; ++i) deep += "../";
        std::string too_long_path;  // every part allowed, the whole over PATH_MAX
        // Each component is 200 characters, under the usual 255-byte name limit. Twenty-one of
        // them plus separators make 21 × 201 = 4221 characters, over a 4096 PATH_MAX.
        for (int i = 0; i < 21; ++i) too_long_path += std::string(200, 'd') + "/";

        // The NUL case patches "X" to NUL in both the local and the central copy of the name,
        // hence the expected two hits. The 8 MiB zip bomb goes over the 1 MiB limit the tests set.
        // The truncated archive loses its second half, and with it the end record.
        return {
            {"dot-dot once", {file("../evil.txt", "x")}, "'..'"},
            {"dot-dot 40 times", {file(deep + "evil.txt", "x")}, "'..'"},
            {"backslash dot-dot", {file("..\\evil.txt", "x")}, "'..'"},
            {"backslash dot-dot after a folder", {file("sub\\..\\..\\evil.txt", "x")}, "'..'"},
            {"absolute path", {file(out + "/evil.txt", "x")}, "rooted"},
            {"drive letter", {file("C:/evil.txt", "x")}, "rooted"},
            {"drive-relative path", {file("C:evil.txt", "x")}, "rooted"},
            {"UNC path", {file("//server/share/evil.txt", "x")}, "rooted"},
            {"UNC path with backslashes", {file("\\\\server\\share\\evil.txt", "x")}, "rooted"},
            {"link leaving the package, then a file through it",
             {symbolic_link("lnk", "../../outside"), file("lnk/evil.txt", "x")}, "leaves the package folder"},
            {"absolute link target, then a file through it", {symbolic_link("lnk", out), file("lnk/evil.txt", "x")},
             "absolute link target"},
            {"folder link inside, then a file below it",
             {folder("sub/"), symbolic_link("d", "sub"), file("d/evil.txt", "x")}, "below a file or link"},
            {"link climbing out through another link", {symbolic_link("a/up", ".."), symbolic_link("esc", "a/up/../..")},
             "after a name"},
            {"file through a link already on disk", {file("pre/evil.txt", "x")}, "link on disk",
             [&] { fs::create_directory_symlink(outside, pkg / "pre"); }, true},
            {"file through a deeper link on disk", {file("lib/plug/evil.txt", "x")}, "link on disk",
             [&] {
                 // The link sits one folder down, so the refusal must come from checking every
                 // component of the path, not just the first.
                 fs::create_directories(pkg / "lib");
                 fs::create_directory_symlink(outside, pkg / "lib/plug");
             },
             true},
            {"file below a file on disk", {file("plain/evil.txt", "x")}, "where a folder is needed",
             [&] { write_file(pkg / "plain", "p"); }, true},
            {"the client's registry", {file("data/installed.csv", "x")}, "data folder"},
            {"the client's list by a detour", {file(".\\data//files/./7.lst", "x")}, "data folder"},
            {"a file replacing the data folder", {file("data", "x")}, "data folder"},
            {"link into the data folder", {symbolic_link("db", "data/installed.csv")}, "data folder"},
            {"a planted displaced-files folder that recovery would obey",
             {file(".cvpm-unzip-abc123/set-aside.lst", "0 lib/libm.a\n"), file(".cvpm-unzip-abc123/0", "x")},
             "reserves"},
            {"the client's prefix deeper down", {file("lib/.cvpm-unzip-x/0", "x")}, "reserves"},
            {"a name the client gives a user's kept file", {file("notes/todo.txt.cvpm-old", "x")}, "reserves"},
            {"newline in a name", {file("evil\nname.txt", "x")}, "control character"},
            {"carriage return in a name", {file("evil\rname.txt", "x")}, "control character"},
            {"NUL in a name", {file("nulXname.txt", "x")}, "NUL",
             [&] { ASSERT_EQ(patch_bytes(zip, "nulXname", std::string("nul\0name", 8)), 2); }},
            {"4000-character name", {file(std::string(4000, 'n'), "x")}, "too long"},
            {"path longer than the system allows", {file(too_long_path + "evil.txt", "x")}, "too long"},
            {"device entry", {file("dev", "")}, "device", [&] { set_central_mode(zip, "dev", S_IFCHR | 0644); }},
            {"duplicate name", {file("dup.txt", "1"), file("dup.txt", "2")}, "twice"},
            {"file below a file", {file("f", "x"), file("f/g", "y")}, "below a file or link"},
            {"entries sharing data", {file("one", "1111"), file("two", "2222")}, "overlapping",
             [&] { point_entry_at(zip, "two", "one"); }},
            {"zip bomb", {file("zeros", std::string(8 << 20, '\0'))}, "size limit"},
            {"truncated archive", {file("noise", random_bytes(64 << 10))}, "end of central directory",
             [&] { truncate_file(zip, fs::file_size(zip) / 2); }},
            {"HTML page instead of a zip", {}, "end of central directory",
             [&] { write_file(zip, "<html><body><h1>500 Internal Server Error</h1></body></html>\n"); }},
            {"empty download", {}, "too short", [&] { write_file(zip, ""); }},
        };
    }

    void empty_package_folder() {
        // The data folder is kept, so the registry and the list's folder survive into the next
        // case, while links and files planted by on-disk cases are cleared.
        for (const auto& e : fs::directory_iterator(pkg))
            if (e.path() != data) fs::remove_all(e.path());
    }
};

TEST_F(unzip_test, extracts_folders_files_and_inner_links_and_lists_them_in_archive_order) {
    write_zip(zip,
              {
                  folder("docs/"),
                  file("docs/readme.txt", "read me"),
                  file("lib/libfoo.so.1", "\x7f" "ELF", 0755),
                  symbolic_link("lib/libfoo.so", "libfoo.so.1"),
                  symbolic_link("bin/foo", "../lib/libfoo.so.1"),
                  file("templates/mathkit.json", "{}"),
                  file("a/b/c/deep.txt", "deep"),
              },
              /*compress=*/true);

    // The error text is streamed so that a failure shows why the extraction refused.
    ASSERT_EQ(extract(), 1) << why;

    EXPECT_EQ(read_file(pkg / "docs/readme.txt"), "read me");
    EXPECT_EQ(read_file(pkg / "a/b/c/deep.txt"), "deep");
    EXPECT_EQ(fs::read_symlink(pkg / "lib/libfoo.so"), "libfoo.so.1");
    EXPECT_EQ(fs::read_symlink(pkg / "bin/foo"), "../lib/libfoo.so.1");
    // Reading through bin/foo follows the relative target "../lib/libfoo.so.1", which shows the
    // link was stored as written and resolves inside the package.
    EXPECT_EQ(read_file(pkg / "bin/foo"), "\x7f" "ELF");
    // The 0755 mode in the archive must leave the owner-execute bit on the extracted file.
    EXPECT_NE(fs::status(pkg / "lib/libfoo.so.1").permissions() & fs::perms::owner_exec, fs::perms::none);
    // The "docs/" folder entry is absent because folders are not listed. The remaining entries
    // keep archive order, not sorted order.
    EXPECT_EQ(read_file(list), listed({"docs/readme.txt", "lib/libfoo.so.1", "lib/libfoo.so", "bin/foo",
                                       "templates/mathkit.json", "a/b/c/deep.txt"}));
    EXPECT_EQ(read_file(data / "installed.csv"), "  7,2024,01,02, 1.0\r\n");
    EXPECT_FALSE(displaced_folder_left());
}

TEST_F(unzip_test, replaces_existing_files_and_links_without_following_links) {
    write_file(pkg / "lib/libbar.so", "old");
    // This link points at the outside secret. Writing through it instead of replacing it would
    // change secret.txt, which the check below rules out.
    fs::create_symlink(outside / "secret.txt", pkg / "lib/plugin.so");
    fs::create_symlink("libbar.so.1", pkg / "lib/libbar.so.link");
    // A stale list must be replaced whole, not appended to.
    write_file(list, "stale list\r\n");
    write_zip(zip, {file("lib/libbar.so", "new"), file("lib/plugin.so", "plugin"),
                    symbolic_link("lib/libbar.so.link", "libbar.so.2")});

    // The package folder named without a final separator lists the same paths.
    ASSERT_EQ(m_unzip::unzip(zip.string(), pkg.string(), list.string(), data.string(), limits, &why), 1) << why;

    EXPECT_EQ(read_file(pkg / "lib/libbar.so"), "new");
    EXPECT_FALSE(fs::is_symlink(pkg / "lib/plugin.so"));
    EXPECT_EQ(read_file(pkg / "lib/plugin.so"), "plugin");
    EXPECT_EQ(fs::read_symlink(pkg / "lib/libbar.so.link"), "libbar.so.2");
    EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
    EXPECT_EQ(read_file(list), listed({"lib/libbar.so", "lib/plugin.so", "lib/libbar.so.link"}));
    EXPECT_FALSE(displaced_folder_left());
}

TEST_F(unzip_test, windows_separators_and_utf8_names_land_where_expected) {
    const std::string utf8_name = "r\xc3\xa9sum\xc3\xa9.txt";
    write_zip(zip, {file("docs\\guide.txt", "guide"), file(utf8_name, "cv")});

    ASSERT_EQ(extract(), 1) << why;

    EXPECT_EQ(read_file(pkg / "docs" / "guide.txt"), "guide");
    EXPECT_EQ(read_file(pkg / utf8_name), "cv");
    // The backslash name is listed with "/", the same form in which it was placed on disk.
    EXPECT_EQ(read_file(list), listed({"docs/guide.txt", utf8_name}));
}

TEST_F(unzip_test, package_folder_named_through_a_link_keeps_its_name_and_its_data_folder) {
    const fs::path alias = home.root() / "alias";
    // The package folder is reached through a link, and the link is named in both the package and
    // the protected paths.
    fs::create_directory_symlink(pkg, alias);
    const std::string alias_dir = alias.string() + "/";

    write_zip(zip, {file("lib/a.txt", "a")});
    ASSERT_EQ(m_unzip::unzip(zip.string(), alias_dir, list.string(), alias_dir + "data/", limits, &why), 1) << why;
    EXPECT_EQ(read_file(pkg / "lib/a.txt"), "a");
    // The list keeps the alias as the caller named it; it is not resolved to the real folder.
    EXPECT_EQ(read_file(list), alias_dir + "lib/a.txt\r\n");

    write_zip(zip, {file("data/installed.csv", "x")});
    // The protected folder named through the alias must still guard the real data folder.
    EXPECT_EQ(m_unzip::unzip(zip.string(), alias_dir, list.string(), alias_dir + "data/", limits, &why), 0);
    EXPECT_EQ(read_file(data / "installed.csv"), "  7,2024,01,02, 1.0\r\n");
}

TEST_F(unzip_test, empty_archive_installs_nothing_and_writes_an_empty_list) {
    write_zip(zip, {});
    ASSERT_EQ(extract(), 1) << why;
    // A successful extraction always writes a list, so an empty archive leaves an empty file
    // rather than no file.
    ASSERT_TRUE(fs::exists(list));
    EXPECT_EQ(read_file(list), "");
}

TEST_F(unzip_test, failure_while_writing_puts_everything_back_and_writes_no_new_list) {
    write_file(pkg / "keep.txt", "old keep");
    write_file(list, "old list\r\n");
    const std::vector<zip_item> items = {file("keep.txt", "new keep"), file("fresh/one.txt", "1"),
                                         file("fresh/two/three.txt", "3"), file("zz.bin", "PAYLOAD-PAYLOAD")};
    // Both faults strike after headers pass. The first fails while entries are being written, the
    // second when the list is written after every entry.
    struct fault {
        const char* label;
        std::function<void()> arrange;
        const char* reason;
    } faults[] = {
        // Only the data is damaged, so every header checks out and the
        // failure comes after the first three entries are on disk.
        {"damaged data in the last entry",
         [&] { ASSERT_EQ(patch_bytes(zip, "PAYLOAD-PAYLOAD", "PAYLOAD-PAYLOAX"), 1); }, "damaged entry data"},
        {"list folder missing", [&] { list = data / "no-such-folder" / "7.lst"; }, "installed-files list"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.label);
        write_zip(zip, items);
        f.arrange();
        // The snapshot is taken after arrange, so the patch or path change itself is not counted
        // as a difference.
        const auto before = snapshot(home.root());

        EXPECT_EQ(extract(), 0);
        EXPECT_NE(why.find(f.reason), std::string::npos) << why;
        // An equal snapshot shows that new files and folders were removed, keep.txt was restored,
        // and the displaced-files folder is gone.
        EXPECT_EQ(snapshot(home.root()), before);
        EXPECT_EQ(read_file(pkg / "keep.txt"), "old keep");
        EXPECT_FALSE(fs::exists(pkg / "fresh"));
    }
}

TEST_F(unzip_test, hostile_archives_are_refused_whole_and_leave_no_trace) {
    // A 1 MiB limit makes the 8 MiB zip bomb fail on size while every other case stays far below
    // it.
    limits.max_total_bytes = 1 << 20;
    const auto cases = hostile_cases();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_hostile_zip(c);
        const auto before = snapshot(home.root());

        EXPECT_EQ(extract(), 0);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(snapshot(home.root()), before);
        // A refused archive must never produce a list, not even an empty one.
        EXPECT_FALSE(fs::exists(list));
        empty_package_folder();
    }
}

// Staging refuses, before anything is moved, every archive that is refused
// for what it holds; what depends on the disk is refused when the entries
// are moved. Either way nothing is left: not in the package folder, not in
// the staging folder.
TEST_F(unzip_test, staged_extraction_refuses_what_unzip_refuses_and_leaves_no_trace) {
    limits.max_total_bytes = 1 << 20;
    const fs::path staging = home.tmp() / "staged";
    for (const auto& c : hostile_cases()) {
        SCOPED_TRACE(c.label);
        write_hostile_zip(c);
        const auto before = snapshot(home.root());

        why.clear();
        {
            auto staged = m_unzip::stage(zip.string(), staging.string(), pkg.string() + "/", data.string() + "/",
                                         limits, &why);
            // Refusals that depend on the archive alone must come from stage(). Those that depend
            // on the disk leave stage() succeeding, and place() must then return 0.
            EXPECT_EQ(staged.has_value(), c.on_disk) << why;
            if (staged) {
                EXPECT_EQ(m_unzip::place(*staged, pkg.string() + "/", list.string(), data.string() + "/", limits, &why),
                          0);
            }
        }
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(snapshot(home.root()), before);
        EXPECT_FALSE(fs::exists(staging));
        empty_package_folder();
    }
}

// Moved into place, a staged archive leaves what unzip leaves: the same
// files, links, modes and list, existing files replaced without following
// links, and no staging or displaced-files folder.
TEST_F(unzip_test, staged_extraction_places_what_unzip_extracts) {
    write_file(pkg / "lib/libbar.so", "old");
    fs::create_symlink(outside / "secret.txt", pkg / "lib/plugin.so");
    const std::vector<zip_item> items = {
        folder("docs/"),
        file("docs/readme.txt", "read me"),
        file("lib/libfoo.so.1", "\x7f" "ELF", 0755),
        symbolic_link("lib/libfoo.so", "libfoo.so.1"),
        file("lib/libbar.so", "new"),
        file("lib/plugin.so", "plugin"),
        file("a/b/c/deep.txt", "deep"),
    };
    write_zip(zip, items, /*compress=*/true);
    ASSERT_EQ(extract(), 1) << why;
    // The direct extraction is captured as the reference. The disk is then reset to the same
    // starting state, including the outside link, before staging.
    const auto direct = snapshot(pkg);
    const auto direct_list = read_file(list);
    empty_package_folder();
    fs::remove(list);
    write_file(pkg / "lib/libbar.so", "old");
    fs::create_symlink(outside / "secret.txt", pkg / "lib/plugin.so");

    const fs::path staging = home.tmp() / "staged";
    {
        auto staged = m_unzip::stage(zip.string(), staging.string(), pkg.string() + "/", data.string() + "/", limits,
                                     &why);
        ASSERT_TRUE(staged) << why;
        // Staged paths follow the same rules as the list: archive order, folders left out.
        EXPECT_EQ(staged->paths(), (std::vector<std::string>{"docs/readme.txt", "lib/libfoo.so.1", "lib/libfoo.so",
                                                             "lib/libbar.so", "lib/plugin.so", "a/b/c/deep.txt"}));
        EXPECT_FALSE(fs::exists(pkg / "docs"));  // nothing in place before place()
        // The staging folder is open to its owner only, i.e. mode 0700.
        EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
        ASSERT_EQ(m_unzip::place(*staged, pkg.string() + "/", list.string(), data.string() + "/", limits, &why), 1)
            << why;
    }
    EXPECT_EQ(snapshot(pkg), direct);
    EXPECT_EQ(read_file(list), direct_list);
    EXPECT_NE(fs::status(pkg / "lib/libfoo.so.1").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
    EXPECT_FALSE(displaced_folder_left());
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(unzip_test, missing_archive_fails_without_touching_anything) {
    const auto before = snapshot(home.root());
    // No zip was written in this test, so the archive path does not exist and opening it fails
    // first.
    EXPECT_EQ(extract(), 0);
    EXPECT_EQ(snapshot(home.root()), before);
}

TEST_F(unzip_test, hard_links_cannot_reach_outside) {
    // Zip has no hard links: a writer asked for one stores an ordinary empty
    // file, and nothing in the package folder may end up sharing the outside file.
    write_zip(zip, {hard_link("abs", (outside / "secret.txt").string()), hard_link("rel", "../../outside/secret.txt")});

    // The result is not checked: whether such entries are refused or stored as empty files, the
    // assertions below must hold.
    extract();

    EXPECT_EQ(fs::hard_link_count(outside / "secret.txt"), 1u);
    EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
    for (const char* name : {"abs", "rel"}) {
        // A name that was not created is skipped; one that was created must be an ordinary file
        // that is not the outside file.
        if (!fs::exists(fs::symlink_status(pkg / name))) continue;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pkg / name))) << name;
        EXPECT_FALSE(fs::equivalent(pkg / name, outside / "secret.txt")) << name;
    }
}

TEST_F(unzip_test, verify_zip_accepts_whole_archives_only) {
    const std::vector<zip_item> good = {folder("lib/"), file("lib/a.so.1", random_bytes(5000)),
                                        symbolic_link("lib/a.so", "a.so.1")};
    struct sample {
        const char* label;
        std::function<void(const fs::path&)> make;
        bool whole;
    } samples[] = {
        {"files, folders and links", [&](const fs::path& p) { write_zip(p, good, true); }, true},
        {"empty archive", [&](const fs::path& p) { write_zip(p, {}); }, true},
        {"cut short by one byte",
         [&](const fs::path& p) {
             write_zip(p, good, true);
             truncate_file(p, fs::file_size(p) - 1);
         },
         false},
        {"damaged data",
         [&](const fs::path& p) {
             write_zip(p, {file("a.txt", "PAYLOAD-PAYLOAD")});
             patch_bytes(p, "PAYLOAD-PAYLOAD", "PAYLOAD-PAYLOAX");
         },
         false},
        {"entries sharing data",
         [&](const fs::path& p) {
             write_zip(p, {file("one", "1111"), file("two", "2222")});
             point_entry_at(p, "two", "one");
         },
         false},
        {"HTML page", [&](const fs::path& p) { write_file(p, "<html><body>Not Found</body></html>\n"); }, false},
        {"empty file", [&](const fs::path& p) { write_file(p, ""); }, false},
        {"no file", [&](const fs::path&) {}, false},
    };
    int n = 0;
    for (const auto& s : samples) {
        SCOPED_TRACE(s.label);
        // Each sample gets its own path, so the "no file" sample really names a file that does not
        // exist.
        const fs::path p = home.tmp() / ("sample" + std::to_string(n++) + ".zip");
        s.make(p);
        const auto before = snapshot(home.root());
        EXPECT_EQ(m_unzip::verify_zip(p.string()), s.whole);
        // verify_zip must write nothing, even for an archive it accepts.
        EXPECT_EQ(snapshot(home.root()), before);
    }
}

TEST_F(unzip_test, list_entries_names_files_and_links_or_nothing_for_a_refused_archive) {
    // The folder entry is left out, the link is listed like a file, and "c\\d.txt" is given with a
    // "/" separator.
    write_zip(zip, {folder("docs/"), file("docs/a.txt", "a"), symbolic_link("docs/b.txt", "a.txt"), file("c\\d.txt", "d")});
    EXPECT_EQ(m_unzip::list_entries(zip.string()),
              (std::vector<std::string>{"docs/a.txt", "docs/b.txt", "c/d.txt"}));

    write_zip(zip, {file("docs/a.txt", "a"), file("../evil.txt", "x")});
    // A single refused name makes the whole result empty, even though "docs/a.txt" on its own is
    // fine.
    EXPECT_EQ(m_unzip::list_entries(zip.string()), std::nullopt);

    // The text is long enough not to be refused as too short, so it must fail on the missing end
    // record.
    write_file(zip, "<html></html> and some more text to pass the size");
    EXPECT_EQ(m_unzip::list_entries(zip.string()), std::nullopt);
}

// Archives from other writers: data descriptors (written to a pipe), zip64
// records, UTF-8 flagged names. Our own structure check must accept them all.
TEST_F(unzip_test, archives_from_other_zip_writers_extract) {
    // The test uses real tools to produce forms that write_zip does not: stored links, zip64
    // records, data descriptors and flagged UTF-8 names.
    if (std::system("command -v zip >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs zip and python3";
    const fs::path src = home.tmp() / "src";
    write_file(src / "bin/tool", "#!/bin/sh\n");
    write_file(src / "share/doc.txt", random_bytes(20000));
    write_file(src / "lib/libz.so.1", "z");
    fs::create_symlink("libz.so.1", src / "lib/libz.so");

    const std::string s = src.string(), z = zip.string();
    // Python's writer is used for the forced zip64 entry and a UTF-8 name. It writes no link, so
    // has_link is false for it.
    const std::string python =
        "python3 -c \"import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr('bin/tool', '#!/bin/sh\\n')\n"
        "    z.write(sys.argv[2] + '/share/doc.txt', 'share/doc.txt')\n"
        "    with z.open('lib/libz.so.1', 'w', force_zip64=True) as f: f.write(b'z')\n"
        "    z.writestr('r\\u00e9sum\\u00e9.txt', 'cv')\n"
        "\" '" + z + "' '" + s + "'";
    struct writer {
        const char* label;
        std::string command;
        bool has_link;
    } writers[] = {
        {"zip", "cd '" + s + "' && zip -q -r -y '" + z + "' bin share lib", true},
        {"zip forced to zip64", "cd '" + s + "' && zip -q -r -y -fz '" + z + "' bin share lib", true},
        {"zip to a pipe", "cd '" + s + "' && zip -q -r -y - bin share lib > '" + z + "'", true},
        {"python zipfile", python, false},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.label);
        // Removing the old archive first keeps zip from adding to the previous writer's archive
        // instead of making a fresh one.
        fs::remove(zip);
        ASSERT_EQ(std::system(w.command.c_str()), 0);
        EXPECT_TRUE(m_unzip::verify_zip(z));
        ASSERT_EQ(extract(), 1) << why;
        EXPECT_EQ(read_file(pkg / "share/doc.txt"), read_file(src / "share/doc.txt"));
        EXPECT_EQ(read_file(pkg / "lib/libz.so.1"), "z");
        if (w.has_link) EXPECT_EQ(fs::read_symlink(pkg / "lib/libz.so"), "libz.so.1");
        else EXPECT_EQ(read_file(pkg / "r\xc3\xa9sum\xc3\xa9.txt"), "cv");
        empty_package_folder();
    }
}

}  // namespace
