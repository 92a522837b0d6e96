// Install, remove and the dispatcher, end to end against a real server.
#include "operations/operations.h"

#include <cctype>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/sha256.h"
#include "operations/package_installer.h"
#include "packages/local_database.h"
#include "testing/operations_fixture.h"

namespace fs = std::filesystem;
using namespace testing_support;
using kinds = std::vector<std::pair<int, std::string>>;

namespace {

// Collects the ids in the order the registry returns them; several tests compare that order
// exactly, so it must not be sorted here.
std::vector<int> installed_ids() {
    std::vector<int> ids;
    for (auto& e : local_database::load_installed()) ids.push_back(e.id);
    return ids;
}

// Every regular file and link below dir, relative to it.
std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> out;
    // is_directory follows links, so the is_symlink test is what keeps a link to a folder in the
    // list, while the iterator does not descend into it.
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory() || e.is_symlink()) out.push_back(fs::relative(e.path(), dir).string());
    // Sorting makes two listings comparable, because the iteration order of a directory walk is
    // unspecified.
    std::sort(out.begin(), out.end());
    return out;
}

// The four lines expected, in this order, for each package of a successful install. Tests append
// them package by package to build the whole expected sequence.
std::vector<std::string> status_lines_for(const std::string& name) {
    return {"Downloading " + name, "Extracting " + name, "Cleaning up installation of " + name,
            "Marking " + name + " as installed"};
}

// Adds closure examples on top of the fixture's repo, server and home folders. The helper must run
// before serve() so the published catalogue holds the records.
class install_test : public operations_fixture {
protected:
    // A needs B and C, B needs D, C needs D and E, D has an empty list, E none.
    void add_closure_example() {
        repo.add({.id = 1, .name = "A", .depends = std::vector<int>{2, 3}, .files = {{"A/a.txt", "a"}}});
        repo.add({.id = 2, .name = "B", .depends = std::vector<int>{4}, .files = {{"B/b.txt", "b"}}});
        repo.add({.id = 3, .name = "C", .depends = std::vector<int>{4, 5}, .files = {{"C/c.txt", "c"}}});
        // D carries an empty depends list, which calculate_dependencies reports as an empty
        // vector.
        repo.add({.id = 4, .name = "D", .depends = std::vector<int>{}, .files = {{"D/d.txt", "d"}}});
        // E has no depends field at all, which yields no value rather than an empty one. Its
        // template supplies the flags line checked later.
        repo.add({.id = 5, .name = "E", .platforms = std::vector<std::string>{"x64"},
                  .files = {{"E/templates/e.json", template_json("-O2", "", "-le")}, {"E/lib/libe.a", "e"}}});
    }
};

}  // namespace

// Checks the dependency closure alone, without installing anything.
TEST_F(install_test, ClosureIsComputedInOrder) {
    add_closure_example();
    serve();
    // The update copies the catalogue into the local database, which load_one_package reads, so it
    // must succeed first.
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
    auto a = local_database::load_one_package(1);
    // 2 and 3 are A's direct needs, then 4 (reached from B) and 5 (from C). 4 appears once even
    // though both B and C list it, and A itself is not part of its own closure.
    EXPECT_EQ(package_installer::calculate_dependencies(a), (std::vector<std::int32_t>{2, 3, 4, 5}));
    EXPECT_EQ(package_installer::calculate_dependencies(local_database::load_one_package(4)),
              std::vector<std::int32_t>{});
    // A record with no depends field gives an empty optional, so the test expects false.
    EXPECT_FALSE(package_installer::calculate_dependencies(local_database::load_one_package(5)));
}

TEST_F(install_test, InstallsTheClosureFilesRegistryAndFlags) {
    add_closure_example();
    serve();
    run(operations::op_update);
    // The lower-case "a" finds package A.
    auto r = run(operations::op_install, "a");  // names match without regard to case

    std::vector<std::string> expected;
    // A comes first, then its closure in the order computed above.
    for (auto name : {"A", "B", "C", "D", "E"})
        for (auto& line : status_lines_for(name)) expected.push_back(line);
    // The count covers the five packages installed by this one operation.
    expected.push_back("Updating compiler flags database for 5 packages");
    expected.push_back("Operation 'INSTALL' Successful!");
    // The kind-4 lines must be empty, so a successful closure adds none.
    EXPECT_EQ(r.of_kind(3), expected);
    EXPECT_TRUE(r.of_kind(4).empty());

    // Newest first in the registry.
    EXPECT_EQ(installed_ids(), (std::vector<int>{5, 4, 3, 2, 1}));
    // One shipped file per package is enough to show each archive was extracted below the package
    // directory.
    for (auto f : {"A/a.txt", "B/b.txt", "C/c.txt", "D/d.txt", "E/lib/libe.a"})
        EXPECT_TRUE(fs::exists(package_dir() / f)) << f;
    // Only E has platforms and a template. The id is right-aligned in four columns ("   5"),
    // fields are separated by '|', the empty middle flag leaves "||", and the line ends with CRLF.
    EXPECT_EQ(read_file(package_dir() / "data" / "flags.dat"), "   5|E|x64|-O2||-le\r\n");
    // Each package's file list is named after its id and records absolute paths below the package
    // directory.
    const auto list = read_file(package_dir() / "data" / "files" / "2.lst");
    EXPECT_NE(list.find((package_dir() / "B" / "b.txt").string()), std::string::npos);
}

TEST_F(install_test, ConflictWithAnInstalledPackageRefusesAndChangesNothing) {
    // Installed first below, so that later conflicts point at a package that is actually present.
    repo.add({.id = 10, .name = "installed-one", .files = {{"one/x", "x"}}});
    repo.add({.id = 11, .name = "wanted", .depends = std::vector<int>{12, 13}, .files = {{"w/x", "x"}}});
    // 99 is in no catalogue record and is not installed, so only 10 can be reported.
    repo.add({.id = 12, .name = "dep-a", .conflicts = std::vector<int>{10, 99}, .files = {{"a/x", "x"}}});
    repo.add({.id = 13, .name = "dep-b", .conflicts = std::vector<int>{10}, .files = {{"b/x", "x"}}});
    serve();
    run(operations::op_update);
    // The conflicting package must be in place before the snapshot below is taken.
    ASSERT_EQ(run(operations::op_install, "installed-one").lines.back().second, "Operation 'INSTALL' Successful!");
    // The file tree and the registry text are captured so the refused install can be shown to
    // change neither.
    const auto before = files_below(package_dir());
    const auto registry = read_file(package_dir() / "data" / "installed.csv");

    auto r = run(operations::op_install, "wanted");
    // The refusal gives exactly one kind-2 line naming the installed package and the closing line.
    // No download or extraction lines appear.
    EXPECT_EQ(r.lines, (kinds{{2, "Installation cannot proceed because the following packages conflict with "
                                  "this procedure:\n\ninstalled-one"},
                              {3, "Operation 'INSTALL' Failed"}}));
    EXPECT_EQ(files_below(package_dir()), before);
    EXPECT_EQ(read_file(package_dir() / "data" / "installed.csv"), registry);

    // plan_install reports the same conflict without running the install. Conflicts are grouped by
    // the installed package, and named_by lists every closure member that names it.
    auto plan = operations::plan_install(local_database::load_one_package(11));
    ASSERT_EQ(plan.conflicts.size(), 1u);
    EXPECT_EQ(plan.conflicts[0].named_by, (std::vector<std::string>{"dep-a", "dep-b"}));
}

TEST_F(install_test, FailedDependencyDownloadInstallsNothingOfTheClosure) {
    // P needs Q and R; Q's archive is missing on the server. Every archive is
    // fetched before any is installed, so P is not left without Q.
    repo.add({.id = 20, .name = "P", .depends = std::vector<int>{21, 22}, .files = {{"P/p", "p"}}});
    repo.add({.id = 21, .name = "Q", .files = {{"Q/q", "q"}}});
    repo.add({.id = 22, .name = "R", .files = {{"R/r", "r"}}});
    serve();
    run(operations::op_update);
    // The archive is removed after the update, so the catalogue still lists Q and the failure
    // happens at download time.
    fs::remove(repo.archive_path(21));

    auto r = run(operations::op_install, "P");
    // The failure ends the status lines right after Q's download line, and no Extracting line for
    // any package appears.
    EXPECT_EQ(r.of_kind(3), (std::vector<std::string>{"Downloading Q", "Operation 'INSTALL' Failed"}));
    EXPECT_EQ(r.of_kind(4), std::vector<std::string>{"Could not install Q.  Try testing login first."});
    // Only the prefix is checked, because the archive's file name goes on after "Q-".
    EXPECT_NE(r.reason.find("HTTP 404 for " + server->base_url() + "package/archives/Q-"), std::string::npos)
        << r.reason;
    EXPECT_EQ(installed_ids(), std::vector<int>{});
    for (const char* absent : {"P", "Q", "R"}) EXPECT_FALSE(fs::exists(package_dir() / absent)) << absent;
    // flags.dat never existed in this home, so its absence shows that no rebuild happened.
    EXPECT_FALSE(fs::exists(package_dir() / "data" / "flags.dat"));  // no flags rebuild after a failure
    // Neither the temporary folder nor the downloads folder keeps a partial or finished archive.
    EXPECT_TRUE(fs::is_empty(home.tmp()));                            // no download left behind
    EXPECT_TRUE(fs::is_empty(package_dir() / "data" / "downloads"));
}

// A package of the closure that is installed already is extracted again from
// the catalogue's release. When a later package of the closure fails, it is
// back as it was before: its old release's files, list and registry entry.
TEST_F(install_test, AFailedClosurePutsBackWhatWasInstalledBefore) {
    // Release 1.0 is installed first; it is what must come back when the later attempt fails.
    repo.add({.id = 40, .name = "base", .version = "1.0", .date = {2024, 1, 1}, .files = {{"base/v1.h", "1"}}});
    serve();
    run(operations::op_update);
    ASSERT_EQ(run(operations::op_install, "base").lines.back().second, "Operation 'INSTALL' Successful!");
    // Same id, newer release. After the rebuild and update the catalogue offers 2.0, while 1.0
    // stays installed.
    repo.add({.id = 40, .name = "base", .version = "2.0", .date = {2024, 2, 1}, .files = {{"base/v2.h", "2"}}});
    repo.add({.id = 41, .name = "app", .depends = std::vector<int>{40, 42}, .files = {{"app/a", "a"}}});
    repo.add({.id = 42, .name = "last", .files = {{"last/l.txt", "l"}, {"last/m.txt", "m"}}});
    // The published catalogue and archives must be regenerated before the second update can see
    // the new records.
    ASSERT_TRUE(repo.build());
    run(operations::op_update);
    // A folder sits where "last" ships a file, so putting "last" in place fails after "base" has
    // already been handled in the closure.
    fs::create_directories(package_dir() / "last" / "l.txt");  // a folder of the user's where last ships a file

    auto r = run(operations::op_install, "app");
    EXPECT_EQ(r.of_kind(4), std::vector<std::string>{"Could not install last.  Try testing login first."});
    // Only base remains registered, with its old version, its old file list and its old file
    // content.
    EXPECT_EQ(installed_ids(), std::vector<int>{40});
    EXPECT_EQ(local_database::get_installed_pkg(40).version, "1.0");
    EXPECT_EQ(local_database::get_installed_files_for_package(40),
              std::vector<std::string>{(package_dir() / "base" / "v1.h").string()});
    EXPECT_EQ(read_file(package_dir() / "base" / "v1.h"), "1");
    // The file from release 2.0 is gone, and so are app's files and the sibling file of last that
    // could have been placed.
    EXPECT_FALSE(fs::exists(package_dir() / "base" / "v2.h"));
    EXPECT_FALSE(fs::exists(package_dir() / "app"));
    EXPECT_FALSE(fs::exists(package_dir() / "last" / "m.txt"));
    // The backup of base's old release is deleted once it has been put back.
    EXPECT_FALSE(fs::exists(package_dir() / "data" / "backup" / "40"));
}

// The catalogue's digest ties each record to its archive: a swapped archive
// (here another package's valid zip, so every zip check would pass) and a
// digest that is not one are refused before anything is extracted; records
// without a digest (older servers) install as before.
TEST_F(install_test, ArchiveDigestFromTheCatalogueIsChecked) {
    repo.add({.id = 50, .name = "vecmath", .depends = std::vector<int>{51}, .files = {{"vecmath/v.f90", "v"}}});
    repo.add({.id = 51, .name = "vecbase", .files = {{"vecbase/b.f90", "b"}}});
    repo.add({.id = 52, .name = "other", .files = {{"other/o.f90", "o"}}});
    serve();
    // The untouched index and vecbase archive are kept so each row starts from them, not from the
    // previous row's edits.
    const fs::path index_file = repo.published_dir() / "package" / "index.json";
    const std::string built_index = read_file(index_file);
    const std::string vecbase_zip = read_file(repo.archive_path(51));

    // The exact reasons the install reports; rows with an empty reason expect success instead.
    const std::string mismatch = "the archive of vecbase does not match its catalogue record's sha256";
    const std::string malformed = "the catalogue record of vecbase has a sha256 that is not 64 hexadecimal digits";
    using edit = std::function<void(nlohmann::json&)>;
    // Each row edits vecbase's record and optionally serves other's zip in vecbase's place.
    const struct {
        const char* what;
        edit record;         // applied to vecbase's record in the index
        bool swap_archive;   // other's zip served as vecbase's
        std::string reason;  // empty: the install succeeds
    } rows[] = {
        {"swapped archive", [](nlohmann::json&) {}, true, mismatch},
        {"upper-case digest", [](nlohmann::json& r) {
             // An upper-case copy of a valid digest is accepted, so the comparison ignores letter
             // case.
             auto d = r["sha256"].get<std::string>();
             for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             r["sha256"] = d;
         }, false, ""},
        {"no digest", [](nlohmann::json& r) { r.erase("sha256"); }, false, ""},
        {"no digest, swapped archive", [](nlohmann::json& r) { r.erase("sha256"); }, true, ""},
        {"63 digits", [](nlohmann::json& r) { r["sha256"] = r["sha256"].get<std::string>().substr(1); }, false, malformed},
        {"not hexadecimal", [](nlohmann::json& r) { r["sha256"] = std::string(64, 'g'); }, false, malformed},
        {"a number", [](nlohmann::json& r) { r["sha256"] = 12; }, false, malformed},
    };
    for (const auto& r : rows) {
        // The index is parsed again for each row, so every edit applies to the original record
        // alone.
        auto index = nlohmann::json::parse(built_index);
        for (auto& record : index)
            if (record["_id"] == 51) r.record(record);
        write_file(index_file, index.dump());
        // Without a swap the original zip is written back, undoing any earlier row's swap.
        write_file(repo.archive_path(51), r.swap_archive ? read_file(repo.archive_path(52)) : vecbase_zip);
        // The edited index only takes effect through an update, which refreshes the local records
        // and their digests.
        ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!") << r.what;

        auto rep = run(operations::op_install, "vecmath");
        if (r.reason.empty()) {
            EXPECT_EQ(rep.lines.back().second, "Operation 'INSTALL' Successful!") << r.what;
            auto ids = installed_ids();
            std::sort(ids.begin(), ids.end());
            EXPECT_EQ(ids, (std::vector<int>{50, 51})) << r.what;
            // Both packages are removed so the next row starts with nothing installed and no files
            // in place.
            run(operations::op_remove, "vecmath");
            run(operations::op_remove, "vecbase");
            continue;
        }
        // A digest failure on the dependency is reported as vecbase's install failing.
        EXPECT_EQ(rep.of_kind(4), std::vector<std::string>{"Could not install vecbase.  Try testing login first."})
            << r.what;
        EXPECT_EQ(rep.lines.back().second, "Operation 'INSTALL' Failed") << r.what;
        EXPECT_EQ(rep.reason, r.reason) << r.what;
        EXPECT_TRUE(installed_ids().empty()) << r.what;
        // "other" is absent even when its zip was served, so nothing was extracted before the
        // check refused it.
        for (const char* absent : {"vecmath", "vecbase", "other"})
            EXPECT_FALSE(fs::exists(package_dir() / absent)) << r.what << ": " << absent;
        EXPECT_TRUE(fs::is_empty(package_dir() / "data" / "downloads")) << r.what;
    }
}

// cvpm-repo publishes each archive's digest, and the local record file keeps
// it through a refresh, so the check does not depend on the server's index
// being at hand when the install runs.
TEST_F(install_test, RefreshKeepsTheArchiveDigest) {
    repo.add({.id = 60, .name = "kept", .files = {{"kept/k", "k"}}});
    serve();
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
    // The expected digest is computed here from the served archive itself.
    const auto digest = config::sha256_of_file(repo.archive_path(60).string());
    ASSERT_TRUE(digest);
    EXPECT_EQ(local_database::load_one_package(60).sha256, *digest);
    // The digest text is not in available.csv, so the value load_one_package returned is kept in
    // another local file.
    EXPECT_EQ(read_file(package_dir() / "data" / "available.csv").find(*digest), std::string::npos);
}

TEST_F(install_test, ArchivesThatAreNotWholeZipsInstallNothing) {
    repo.add({.id = 30, .name = "broken", .files = {{"broken/a", "a"}}});
    // With no digests published, only the zip checks stand between these bytes and extraction.
    repo.publish_digests = false;
    serve();
    run(operations::op_update);
    // One answer that is not a zip at all, and one real zip cut to its first 60 bytes.
    struct row { const char* what; std::string bytes; } rows[] = {
        {"html error page", "<html><body>502 Bad Gateway</body></html>"},
        {"truncated zip", read_file(repo.archive_path(30)).substr(0, 60)},
    };
    for (auto& r : rows) {
        // The archive is overwritten after the update, so the catalogue record stays valid and
        // only the bytes change.
        write_file(repo.archive_path(30), r.bytes);
        auto rep = run(operations::op_install, "broken");
        EXPECT_EQ(rep.of_kind(4), std::vector<std::string>{"Could not install broken.  Try testing login first."})
            << r.what;
        EXPECT_EQ(rep.lines.back().second, "Operation 'INSTALL' Failed") << r.what;
        EXPECT_TRUE(installed_ids().empty()) << r.what;
        EXPECT_FALSE(fs::exists(package_dir() / "broken")) << r.what;
        // No file list is written for a package that failed to extract.
        EXPECT_FALSE(fs::exists(package_dir() / "data" / "files" / "30.lst")) << r.what;
        EXPECT_TRUE(fs::is_empty(home.tmp())) << r.what;
    }
}

TEST_F(install_test, EscapingArchivesLeaveNothingOutsideThePackageDirectory) {
    repo.add({.id = 40, .name = "evil", .files = {{"evil/ok.txt", "fine"}}});
    // Without a digest the rewritten archive is not refused for its hash, so its entry names are
    // what gets tested.
    repo.publish_digests = false;
    serve();
    run(operations::op_update);
    // Entry names that reach outside the package directory or into its data.
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
        "z.writestr('evil/ok.txt', 'fine')\n"
        "z.writestr(sys.argv[2], 'pwned')\n"
        "z.close()\n";
    write_file(home.root() / "mkzip.py", script);
    // Three names in turn: a relative escape upward, an absolute path, and a path into the
    // client's own data folder.
    for (const std::string name : {"../../outside.txt", "/tmp/cvpm-abs-escape.txt", "data/installed.csv"}) {
        // Requires python3. The script rewrites the served archive with one harmless entry and one
        // named entry.
        ASSERT_EQ(run_program({"python3", (home.root() / "mkzip.py").string(), repo.archive_path(40).string(), name})
                      .exit_code,
                  0);
        auto rep = run(operations::op_install, "evil");
        EXPECT_EQ(rep.lines.back().second, "Operation 'INSTALL' Failed") << name;
        // This is where the relative name would land if it were followed.
        EXPECT_FALSE(fs::exists(home.data_home() / "outside.txt")) << name;
        EXPECT_FALSE(fs::exists("/tmp/cvpm-abs-escape.txt")) << name;
        EXPECT_FALSE(fs::exists(package_dir() / "evil")) << name;
        // Nothing was installed before this point, so a registry file here could only have come
        // from the archive entry.
        EXPECT_FALSE(fs::exists(package_dir() / "data" / "installed.csv")) << name;
    }
}

// Every archive of a closure is extracted into its staging folder before any
// is put in place, so a later package whose archive the extraction refuses
// fails while nothing is touched: a file of the user's that an earlier
// package would have replaced is still the user's. The names here pass every
// check of the archive alone and are refused only for this package directory.
TEST_F(install_test, ARefusedLaterArchiveLeavesTheUsersOwnFileAlone) {
    // first ships shared/notes.txt, a path the user already uses for a file of their own.
    repo.add({.id = 70, .name = "first", .depends = std::vector<int>{71}, .files = {{"shared/notes.txt", "first's"}}});
    repo.add({.id = 71, .name = "second", .files = {{"second/s.txt", "s"}}});
    repo.publish_digests = false;
    serve();
    run(operations::op_update);
    const fs::path notes = package_dir() / "shared" / "notes.txt";
    // The user's file is created before the install and must keep this exact content.
    write_file(notes, "the user's own notes");
    write_file(home.root() / "mkzip.py",
               "import sys, zipfile\n"
               "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
               "z.writestr('second/s.txt', 's')\n"
               "z.writestr(sys.argv[2], 'refused')\n"
               "z.close()\n");
    // Within the system's limit on its own, beyond it below the package directory.
    std::string long_path;
    // Each component is at most 250 characters, and the whole name is 19 × 201 + 250 = 4069
    // characters.
    for (int i = 0; i < 19; ++i) long_path += std::string(200, 'd') + "/";
    long_path += std::string(250, 'f');
    const struct {
        const char* what;
        std::string name;
        std::string reason;
    } rows[] = {
        {"an entry in the client's data folder", "data/flags.dat", "inside the client's data folder"},
        {"a path too long for the package directory", long_path, "path too long"},
    };
    for (const auto& r : rows) {
        // Rewrites second's archive with the row's entry name added to a valid entry.
        ASSERT_EQ(run_program({"python3", (home.root() / "mkzip.py").string(), repo.archive_path(71).string(), r.name})
                      .exit_code,
                  0);
        auto rep = run(operations::op_install, "first");
        // The status lines stop after the download line, before any package is extracted or
        // placed.
        EXPECT_EQ(rep.of_kind(3), (std::vector<std::string>{"Downloading second", "Operation 'INSTALL' Failed"}))
            << r.what;
        EXPECT_EQ(rep.of_kind(4), std::vector<std::string>{"Could not install second.  Try testing login first."})
            << r.what;
        EXPECT_NE(rep.reason.find(r.reason), std::string::npos) << r.what << ": " << rep.reason;
        // first precedes second in the install order, yet the user's file is untouched: staging of
        // second failed before first was put in place.
        EXPECT_EQ(read_file(notes), "the user's own notes") << r.what;
        EXPECT_TRUE(installed_ids().empty()) << r.what;
        EXPECT_FALSE(fs::exists(package_dir() / "second")) << r.what;
        EXPECT_FALSE(fs::exists(package_dir() / "data" / "flags.dat")) << r.what;
        EXPECT_TRUE(fs::is_empty(package_dir() / "data" / "downloads")) << r.what;
        // The staging folder is emptied as well as the downloads folder.
        EXPECT_TRUE(fs::is_empty(package_dir() / "data" / "staging")) << r.what;
    }
}

TEST_F(install_test, DependencyCycleTerminatesAndInstallsEachOnce) {
    repo.add({.id = 50, .name = "ping", .depends = std::vector<int>{51}, .files = {{"ping/x", "x"}}});
    // pong needs ping and also lists itself, so both a two-package cycle and a self-reference are
    // present.
    repo.add({.id = 51, .name = "pong", .depends = std::vector<int>{50, 51}, .files = {{"pong/x", "x"}}});
    serve();
    run(operations::op_update);
    auto r = run(operations::op_install, "ping");
    EXPECT_EQ(r.lines.back().second, "Operation 'INSTALL' Successful!");
    // Each id appears once. Newest first means pong was registered after ping.
    EXPECT_EQ(installed_ids(), (std::vector<int>{51, 50}));
}

TEST_F(install_test, RemoveDeletesExactlyTheRecordedFiles) {
    // Both packages put files in shared/, and the user adds a file there too, so removal must go
    // by the recorded list rather than by folder.
    repo.add({.id = 60, .name = "gone", .files = {{"shared/gone.txt", "g"}, {"gone/sub/deep.txt", "d"}}});
    repo.add({.id = 61, .name = "stays", .files = {{"shared/stays.txt", "s"}}});
    serve();
    run(operations::op_update);
    run(operations::op_install, "gone");
    run(operations::op_install, "stays");
    write_file(package_dir() / "shared" / "user-notes.txt", "mine");

    // Removal also finds the package by name regardless of case.
    auto r = run(operations::op_remove, "GONE");
    // After removal one package remains, so the flags rebuild counts 1.
    EXPECT_EQ(r.of_kind(3), (std::vector<std::string>{"Updating compiler flags database for 1 packages",
                                                       "Operation 'REMOVE' Successful!"}));
    EXPECT_FALSE(fs::exists(package_dir() / "shared" / "gone.txt"));
    // gone/sub/ held only gone's file, so both folders are deleted once empty. shared/ stays
    // because it still holds files.
    EXPECT_FALSE(fs::exists(package_dir() / "gone"));  // emptied folders go too
    EXPECT_TRUE(fs::exists(package_dir() / "shared" / "stays.txt"));
    EXPECT_TRUE(fs::exists(package_dir() / "shared" / "user-notes.txt"));
    // Only the package that stays remains registered.
    EXPECT_EQ(installed_ids(), std::vector<int>{61});

    // Removing what is not installed fails with the closing line only.
    EXPECT_EQ(run(operations::op_remove, "gone").lines, (kinds{{3, "Operation 'REMOVE' Failed"}}));
}

TEST_F(install_test, DispatcherEdgeCases) {
    // The homepage is a file: URL, and the HOMEPAGE row expects it to fail.
    repo.add({.id = 70, .name = "nohome", .homepage = "file:///etc/passwd", .files = {{"n/x", "x"}}});
    serve();
    run(operations::op_update);
    // Each row is an operation, an optional package name, and the exact lines expected.
    struct row { operations::op_code op; std::optional<std::string> name; kinds expected; } rows[] = {
        {operations::op_install, "missing", {{3, "Operation 'INSTALL' Failed"}}},
        {operations::op_install, std::nullopt, {{3, "Operation 'INSTALL' Failed"}}},
        {operations::op_upgrade, "missing", {{3, "Operation 'UPGRADE ONE' Failed"}}},
        {operations::op_upgrade, std::nullopt, {{3, "Operation 'UPGRADE' Successful!"}}},
        {operations::op_info, "missing", {{3, "Operation 'INFO' Failed"}}},
        {operations::op_homepage, "nohome", {{3, "Operation 'HOMEPAGE' Failed"}}},
        {operations::op_update_flags, std::nullopt, {{3, "Operation 'UPDATE_FLAGS' Successful!"}}},
        {static_cast<operations::op_code>(5), std::nullopt, {{3, "Operation 'UNKNOWN' Failed"}}},
        {static_cast<operations::op_code>(0), std::nullopt, {{3, "Operation 'UNKNOWN' Failed"}}},
        {operations::op_test_login, std::nullopt,
         {{4, "Could not log into the server.  Check email and password."}, {3, "Operation 'TEST LOGIN' Failed"}}},
    };
    // The op code is streamed so a failing row can be identified.
    for (auto& r : rows) EXPECT_EQ(run(r.op, r.name).lines, r.expected) << r.op;
    // With nothing installed the flags file is not created.
    EXPECT_FALSE(fs::exists(package_dir() / "data" / "flags.dat"));
}

TEST_F(install_test, LoginWithTheServersAccount) {
    // restricted marks the archive that needs a working login.
    repo.add({.id = 80, .name = "secret", .restricted = true, .files = {{"secret/x", "x"}}});
    serve();
    // The stored hash is MD5 of the email followed directly by the password.
    write_users_file(repo.repo_dir() / "users.json", {{"dev@example.com", config::calc_md5("dev@example.comright")}});
    // The server is restarted so it serves with the users file; its base URL may change, so the
    // client is pointed at it again.
    server.reset();
    server = std::make_unique<test_server>(repo.repo_dir());
    config::set_base_url(server->base_url());
    run(operations::op_update);

    config::set_auth("dev@example.com", "wrong");
    // With the wrong password both the login test and the restricted install fail.
    EXPECT_EQ(run(operations::op_test_login).lines.back().second, "Operation 'TEST LOGIN' Failed");
    EXPECT_EQ(run(operations::op_install, "secret").lines.back().second, "Operation 'INSTALL' Failed");

    config::set_auth("dev@example.com", "right");
    // A successful login test gives only the closing line.
    EXPECT_EQ(run(operations::op_test_login).lines, (kinds{{3, "Operation 'TEST LOGIN' Successful!"}}));
    EXPECT_EQ(run(operations::op_install, "secret").lines.back().second, "Operation 'INSTALL' Successful!");
}

TEST_F(install_test, UpdateKeepsOrEmptiesTheCatalogue) {
    repo.add({.id = 90, .name = "one", .files = {{"one/x", "x"}}});
    serve();
    ASSERT_EQ(run(operations::op_update).lines, (kinds{{3, "Operation 'UPDATE' Successful!"}}));
    const auto available = read_file(package_dir() / "data" / "available.csv");
    ASSERT_FALSE(available.empty());

    // Server down: the catalogue stays as it was.
    const auto url = server->base_url();
    // Stopping the server makes the update fail.
    server.reset();
    EXPECT_EQ(run(operations::op_update).lines, (kinds{{3, "Operation 'UPDATE' Failed"}}));
    // The catalogue file keeps its earlier content byte for byte.
    EXPECT_EQ(read_file(package_dir() / "data" / "available.csv"), available);

    // An answer that is not a JSON array (a login page in its place) fails the
    // same way; an empty array empties it.
    write_file(repo.published_dir() / "package" / "index.json", "<html>oops</html>");
    // A new server serves the rewritten index, and the client is pointed at its URL.
    server = std::make_unique<test_server>(repo.repo_dir());
    config::set_base_url(server->base_url());
    EXPECT_EQ(run(operations::op_update).lines, (kinds{{3, "Operation 'UPDATE' Failed"}}));
    EXPECT_EQ(read_file(package_dir() / "data" / "available.csv"), available);
    // A valid but empty array succeeds and leaves no available packages.
    write_file(repo.published_dir() / "package" / "index.json", "[]");
    EXPECT_EQ(run(operations::op_update).lines, (kinds{{3, "Operation 'UPDATE' Successful!"}}));
    EXPECT_EQ(local_database::get_available_count(), 0);
}

TEST_F(install_test, RemovingTheLastPackageEmptiesTheFlagsFile) {
    repo.add({.id = 95, .name = "flagged", .platforms = std::vector<std::string>{"x64"},
              .files = {{"flagged/templates/t.json", template_json("-O3", "", "-lflagged")}}});
    serve();
    run(operations::op_update);
    run(operations::op_install, "flagged");
    // Here the id 95 fills the four columns as "  95".
    ASSERT_EQ(read_file(package_dir() / "data" / "flags.dat"), "  95|flagged|x64|-O3||-lflagged\r\n");
    auto r = run(operations::op_remove, "flagged");
    EXPECT_EQ(r.lines, (kinds{{3, "Operation 'REMOVE' Successful!"}}));
    // The file is emptied, not deleted, once the last package with flags is removed.
    EXPECT_EQ(read_file(package_dir() / "data" / "flags.dat"), "");
}

// The archives of a closure are fetched side by side; progress is one sum over
// all of them, named after the package whose transfer started last, and the
// status lines still come package by package, in installation order.
TEST_F(install_test, ClosureProgressIsOneSumOverEveryArchive) {
    std::vector<int> deps;
    // Six dependencies, each with a payload of a little over 200000 bytes, so the downloads
    // produce several progress callbacks.
    for (int id = 41; id <= 46; ++id) {
        deps.push_back(id);
        // Each payload repeats one letter: id 41 gives 41 % 26 = 15, so 'p'.
        repo.add({.id = id, .name = "dep" + std::to_string(id),
                  .files = {{"dep" + std::to_string(id) + "/data.bin", std::string(200000 + id, char('a' + id % 26))}}});
    }
    repo.add({.id = 40, .name = "top", .depends = deps, .files = {{"top/t", "t"}}});
    serve();
    run(operations::op_update);
    std::uint64_t archive_bytes = 0;
    // The total covers all seven archives, top included, because progress is one sum over the
    // closure.
    for (int id = 40; id <= 46; ++id) archive_bytes += fs::file_size(repo.archive_path(id));

    std::vector<operations::progress_info> seen;
    recorded_report r;
    // perform is called directly so a progress callback can be passed; a result of 1 is the
    // success checked here.
    ASSERT_EQ(operations::perform(operations::op_install, std::ref(r), std::string("top"),
                                  [&](const operations::progress_info& p) { seen.push_back(p); })
                  .result,
              1);
    std::vector<operations::progress_info> downloads, installing;
    // Events are split by phase; any phase other than downloading counts as installing.
    for (const auto& p : seen)
        (p.phase == operations::progress_phase::downloading ? downloads : installing).push_back(p);
    ASSERT_FALSE(downloads.empty());
    // The running total never goes back, even though transfers overlap.
    for (std::size_t k = 1; k < downloads.size(); ++k) EXPECT_GE(downloads[k].received, downloads[k - 1].received);
    // The last download event reaches exactly the summed archive sizes, and its expected total is
    // the same sum.
    EXPECT_EQ(downloads.back().received, archive_bytes);
    EXPECT_EQ(downloads.back().expected, archive_bytes);
    // The message names whichever package's transfer started last, so only the name pattern is
    // checked.
    for (const auto& p : downloads)
        EXPECT_TRUE(p.message == "Downloading top" || p.message.starts_with("Downloading dep")) << p.message;

    // Then each package as it is put in place, as a phase of its own, in
    // installation order; nothing is downloaded after that.
    const std::vector<std::string> order = {"top", "dep41", "dep42", "dep43", "dep44", "dep45", "dep46"};
    ASSERT_GE(installing.size(), order.size());
    // The final event belongs to the installing phase, so no download is reported after placement
    // begins.
    EXPECT_EQ(seen.back().phase, operations::progress_phase::installing);
    // The last seven installing events are the placements, one per package.
    const std::vector<operations::progress_info> placed(installing.end() - 7, installing.end());
    for (std::size_t k = 0; k < order.size(); ++k) {
        EXPECT_EQ(placed[k].package, order[k]);
        EXPECT_EQ(placed[k].message, "Installing " + order[k]);
        // Positions count from 1 up to the closure size of 7.
        EXPECT_EQ(placed[k].position, k + 1);
        EXPECT_EQ(placed[k].count, order.size());
    }

    std::vector<std::string> expected;
    for (const char* name : {"top", "dep41", "dep42", "dep43", "dep44", "dep45", "dep46"}) {
        const auto lines = status_lines_for(name);
        expected.insert(expected.end(), lines.begin(), lines.end());
    }
    auto statuses = r.of_kind(3);
    // Trimming to the 28 per-package lines drops the flags line and the closing line from the
    // comparison.
    statuses.resize(expected.size());
    EXPECT_EQ(statuses, expected);
}
