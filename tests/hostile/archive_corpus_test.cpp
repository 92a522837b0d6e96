// Malicious package archives, installed the way a user installs them: a real
// server serves the archive and operation 2 downloads and unpacks it. Whatever
// the archive holds, the install must fail with the usual message and leave
// every file outside the repository exactly as it was: no file or link outside
// the package folder, registry, lists and catalogue untouched, nothing of the
// archive in the package folder or in TMPDIR.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "archive/test_zips.h"
#include "config/config.h"
#include "operations/operations.h"
#include "packages/local_database.h"
#include "tests/hostile/hostile_support.h"

namespace {

namespace fs = std::filesystem;
using namespace archive_testing;
using testing_support::read_file;
using testing_support::write_file;

// Installs a corpus of malicious zip archives as package 40 ("evil") and expects every one of them
// to be refused. Each install runs through run_bounded in a forked child under a 120-second
// deadline, using a real server. SetUp first publishes and installs package 41 ("keeper") with a
// folder, a library link and a folder link, so some cases can aim at another package's files. Each
// corpus case adds its entries after a harmless evil/ok.txt, and an optional edit rewrites the
// finished zip. expect_refused_without_a_trace then compares fingerprints of the home tree,
// leaving out "work", before and after the install.
constexpr auto deadline = std::chrono::seconds(120);

// What a case may refer to when it builds its archive.
struct corpus_paths {
    fs::path outside;     // a folder beside the package folder, with secret.txt in it
    fs::path system_tmp;  // a path in the real /tmp that must never appear
};

// name is also the test-name suffix (see INSTANTIATE_TEST_SUITE_P), so it may hold only letters,
// digits and underscores. items receives the outside and /tmp paths of the running test. A case
// with an edit gets an uncompressed archive, and edit runs on the written file.
struct archive_case {
    const char* name;
    std::function<std::vector<zip_item>(const corpus_paths&)> items;
    std::function<void(const fs::path& zip)> edit = {};
};

// Returns "../" repeated: climb(3) is "../../../", and climb(0) or a negative count gives "".
std::string climb(int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += "../";
    return s;
}

// The fixed seed 7 makes the bytes the same on every run, and each byte is the low 8 bits of one
// generator output.
std::string random_bytes(std::size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// Every case starts with a harmless entry, so "refused whole" is visible: not
// even evil/ok.txt may arrive.
const archive_case corpus[] = {
    {"dotdot_once", [](auto&) { return std::vector{file("../evil.txt", "x")}; }},
    {"dotdot_40_times_into_tmp",
     [](const corpus_paths& p) { return std::vector{file(climb(40) + p.system_tmp.relative_path().string(), "x")}; }},
    {"dotdot_after_a_folder", [](auto&) { return std::vector{file("evil/../../evil.txt", "x")}; }},
    {"backslash_dotdot", [](auto&) { return std::vector{file("..\\evil.txt", "x")}; }},
    {"backslash_dotdot_after_a_folder", [](auto&) { return std::vector{file("evil\\..\\..\\evil.txt", "x")}; }},
    {"absolute_path", [](const corpus_paths& p) { return std::vector{file((p.outside / "abs.txt").string(), "x")}; }},
    {"absolute_path_into_tmp", [](const corpus_paths& p) { return std::vector{file(p.system_tmp.string(), "x")}; }},
    {"windows_drive_path", [](auto&) { return std::vector{file("C:\\evil.txt", "x")}; }},
    {"windows_drive_path_forward_slash", [](auto&) { return std::vector{file("C:/evil.txt", "x")}; }},
    {"unc_path", [](auto&) { return std::vector{file("\\\\server\\share\\evil.txt", "x")}; }},
    {"unc_path_forward_slashes", [](auto&) { return std::vector{file("//server/share/evil.txt", "x")}; }},
    {"link_leaving_the_package_alone", [](auto&) { return std::vector{symbolic_link("evil/up", "../../../outside/secret.txt")}; }},
    {"link_leaving_the_package_then_a_file_through_it",
     [](auto&) { return std::vector{symbolic_link("evil/lnk", "../../../outside"), file("evil/lnk/evil.txt", "x")}; }},
    {"link_with_absolute_target",
     [](const corpus_paths& p) { return std::vector{symbolic_link("evil/abs", (p.outside / "secret.txt").string())}; }},
    {"link_with_absolute_target_then_a_file_through_it",
     [](const corpus_paths& p) {
         // The link itself points outside, and the second entry writes through it, so a reader
         // that creates links before files would put evil.txt into outside.
         return std::vector{symbolic_link("evil/absdir", p.outside.string()), file("evil/absdir/evil.txt", "x")};
     }},
    {"folder_link_inside_then_a_file_below_it",
     [](auto&) {
         // The link target "sub" stays inside evil/, yet the case is in the refused corpus, so
         // writing any entry through a link must fail the whole install.
         return std::vector{folder("evil/sub/"), symbolic_link("evil/d", "sub"), file("evil/d/evil.txt", "x")};
     }},
    {"file_through_a_link_another_package_installed",
     [](auto&) { return std::vector{file("keeper/share/evil.txt", "x")}; }},
    {"link_replacing_a_folder_of_another_package",
     [](const corpus_paths& p) { return std::vector{symbolic_link("keeper/lib", p.outside.string())}; }},
    {"overlapping_entries_bomb",
     [](auto&) {
         // A 1 MiB entry of zeros, then 199 one-byte entries named evil/bomb1001 to evil/bomb1199.
         std::vector<zip_item> items = {file("evil/bomb000", std::string(1 << 20, '\0'))};
         for (int i = 1; i < 200; ++i) items.push_back(file("evil/bomb" + std::to_string(1000 + i), "x"));
         return items;
     },
     [](const fs::path& zip) {
         // The edit calls point_entry_at once for each small entry, naming evil/bomb000 as the
         // target, which yields 199 edits in all.
         for (int i = 1; i < 200; ++i) point_entry_at(zip, "evil/bomb" + std::to_string(1000 + i), "evil/bomb000");
     }},
    {"duplicate_names", [](auto&) { return std::vector{file("evil/dup.txt", "1"), file("evil/dup.txt", "2")}; }},
    {"nul_in_a_name", [](auto&) { return std::vector{file("evil/nulXname.txt", "x")}; },
     [](const fs::path& zip) { patch_bytes(zip, "nulXname", std::string("nul\0name", 8)); }},
    {"newline_in_a_name", [](auto&) { return std::vector{file("evil/evil\nname.txt", "x")}; }},
    {"carriage_return_in_a_name", [](auto&) { return std::vector{file("evil/evil\rname.txt", "x")}; }},
    {"name_of_4000_characters", [](auto&) { return std::vector{file("evil/" + std::string(4000, 'n'), "x")}; }},
    {"path_longer_than_the_system_allows",
     [](auto&) {
         // Builds 21 folders of 200 characters, each with its slash, for 4221 characters. With
         // "evil/" and "evil.txt" the whole path is 4234 characters, beyond the 4096 of PATH_MAX
         // on Linux.
         std::string path = "evil/";
         for (int i = 0; i < 21; ++i) path += std::string(200, 'd') + "/";
         return std::vector{file(path + "evil.txt", "x")};
     }},
    {"the_clients_registry", [](auto&) { return std::vector{file("data/installed.csv", "  1,2024, 1, 1, 6.6.6\r\n")}; }},
    {"the_clients_registry_by_a_detour", [](auto&) { return std::vector{file("evil/.././data//installed.csv", "x")}; }},
    {"the_clients_files_list_with_backslashes", [](auto&) { return std::vector{file(".\\data\\files\\41.lst", "x")}; }},
    {"the_clients_flags_file", [](auto&) { return std::vector{file("data/flags.dat", "  1|x|x64|||\r\n")}; }},
    {"a_file_in_place_of_the_data_folder", [](auto&) { return std::vector{file("data", "x")}; }},
    {"link_into_the_data_folder", [](auto&) { return std::vector{symbolic_link("evil/db", "../data/installed.csv")}; }},
    {"device_entry", [](auto&) { return std::vector{file("evil/dev", "")}; },
     [](const fs::path& zip) { set_central_mode(zip, "evil/dev", S_IFCHR | 0644); }},
    {"block_device_entry", [](auto&) { return std::vector{file("evil/blk", "")}; },
     [](const fs::path& zip) { set_central_mode(zip, "evil/blk", S_IFBLK | 0644); }},
    {"socket_entry", [](auto&) { return std::vector{file("evil/sock", "")}; },
     [](const fs::path& zip) { set_central_mode(zip, "evil/sock", S_IFSOCK | 0644); }},
    {"file_below_a_file", [](auto&) { return std::vector{file("evil/f", "x"), file("evil/f/g", "y")}; }},
    {"truncated_archive", [](auto&) { return std::vector{file("evil/noise", random_bytes(64 << 10))}; },
     [](const fs::path& zip) { truncate_file(zip, fs::file_size(zip) / 2); }},
    {"html_page_instead_of_a_zip", [](auto&) { return std::vector<zip_item>{}; },
     [](const fs::path& zip) { write_file(zip, "<html><body><h1>Please sign in</h1></body></html>\n"); }},
    {"empty_download", [](auto&) { return std::vector<zip_item>{}; }, [](const fs::path& zip) { write_file(zip, ""); }},
};

// gtest prints a parameter with this overload, so a failure names the case instead of dumping the
// struct's bytes.
void PrintTo(const archive_case& c, std::ostream* os) { *os << c.name; }

class installed_archive : public testing_support::operations_fixture {
protected:
    // Both lie under the home root. outside is fingerprinted, while scratch is under "work", which
    // everything_but_the_repository skips, so the child's report files never count as a change.
    fs::path outside = home.root() / "outside";
    fs::path scratch = home.root() / "work" / "scratch";
    fs::path system_tmp;

    // Each test gets its own system_tmp, and keeper is installed before the test body runs.
    void SetUp() override {
        std::string test_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A parameterised test's name holds '/' (for example
        // "is_refused_whole_and_leaves_no_trace/dotdot_once"), which would otherwise split the
        // /tmp name into folders.
        std::replace(test_name.begin(), test_name.end(), '/', '-');
        // The process id keeps concurrent runs of the suite from sharing one path.
        system_tmp = fs::path("/tmp") / ("cvpm-hostile-" + std::to_string(::getpid()) + "-" + test_name);
        write_file(outside / "secret.txt", "secret");
        repo.add({.id = 40, .name = "evil", .files = {{"evil/ok.txt", "fine"}}});
        repo.add({.id = 41, .name = "keeper", .files = {{"keeper/readme.txt", "keep"}}});
        repo.publish_digests = false;
        serve();
        // The update must succeed first so the catalogue knows both evil and keeper.
        ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
        // The installed package owns a folder, a library with its link, and a
        // link to one of its own folders, as real packages do.
        write_zip(repo.archive_path(41),
                  {file("keeper/readme.txt", "keep"), file("keeper/lib/libk.so.1", "k"),
                   symbolic_link("keeper/lib/libk.so", "libk.so.1"), symbolic_link("keeper/share", "lib")});
        // keeper's archive is rewritten after the update and installed only now, so its links
        // (lib/libk.so and share -> lib) exist on disk for the keeper cases.
        ASSERT_EQ(run(operations::op_install, "keeper").lines.back().second, "Operation 'INSTALL' Successful!");
    }

    // Removes anything a case managed to write into the real /tmp. The error_code overload keeps a
    // missing path from throwing.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(system_tmp, ec);
    }

    // "work" holds the repository and the scratch folder, which change during every install.
    hostile::tree_fingerprint everything_but_the_repository() const {
        return hostile::fingerprint(home.root(), {"work"});
    }

    // Installs evil from the archive written there, and checks that the
    // install failed and changed nothing.
    void expect_refused_without_a_trace() {
        // Both snapshots are taken before the install, because the registry file lies inside the
        // repository tree that the fingerprint skips.
        const auto before = everything_but_the_repository();
        const auto registry = read_file(package_dir() / "data" / "installed.csv");

        const auto r = hostile::run_bounded(operations::op_install, "evil", deadline, scratch);

        // ASSERT, not EXPECT: after a hang or crash the report is empty and the other checks would
        // only add noise.
        ASSERT_TRUE(r.finished && !r.crashed) << r.how_it_ended;
        // Report lines of kind 4 must be exactly this one message, no more and no fewer.
        EXPECT_EQ(r.report.of_kind(4), std::vector<std::string>{"Could not install evil.  Try testing login first."});
        EXPECT_EQ(r.closing(), "Operation 'INSTALL' Failed");
        auto after = everything_but_the_repository();
        // Drops the bookkeeping entries an install may leave before the two trees are compared
        // whole.
        hostile::forgive_bookkeeping(home.root(), before, after);
        EXPECT_TRUE(before == after) << hostile::describe_difference(before, after);
        EXPECT_EQ(read_file(package_dir() / "data" / "installed.csv"), registry);
        EXPECT_FALSE(local_database::is_package_installed_id(40));
        // symlink_status makes a dangling link at system_tmp count as present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(system_tmp)));
        // A count of 1 means no hard link to secret.txt was made anywhere.
        EXPECT_EQ(fs::hard_link_count(outside / "secret.txt"), 1u);
        EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
        // home.tmp() serves as TMPDIR for the run, so any leftover file in it is a leftover
        // download.
        EXPECT_TRUE(fs::is_empty(home.tmp())) << "a download or a piece of it stayed in TMPDIR";
    }
};

class corpus_archive : public installed_archive, public ::testing::WithParamInterface<archive_case> {};

TEST_P(corpus_archive, is_refused_whole_and_leaves_no_trace) {
    const auto& c = GetParam();
    std::vector<zip_item> items = {file("evil/ok.txt", "fine")};
    for (auto& item : c.items(corpus_paths{outside, system_tmp})) items.push_back(item);
    // Archives that are edited afterwards are stored uncompressed, and the others are compressed.
    write_zip(repo.archive_path(40), items, /*compress=*/c.edit == nullptr);
    if (c.edit) c.edit(repo.archive_path(40));
    expect_refused_without_a_trace();
}

// The name lambda makes each instance read, for example,
// hostile/corpus_archive.is_refused_whole_and_leaves_no_trace/dotdot_once.
INSTANTIATE_TEST_SUITE_P(hostile, corpus_archive, ::testing::ValuesIn(corpus),
                         [](const auto& info) { return std::string(info.param.name); });

// Entries that must arrive harmless if they arrive at all: a hard link (zip
// has none, so a writer stores a plain entry), a named pipe (the zip reader
// takes it for a plain file) and set-user-id and set-group-id programs.
TEST_F(installed_archive, hard_links_pipes_and_set_id_bits_arrive_as_plain_files_or_not_at_all) {
    // Two hard-link entries aim at secret.txt, one by absolute path and one by relative path. The
    // others are a set-user-id script (04755), a set-group-id script (02755) and an empty entry
    // that becomes a pipe below.
    write_zip(repo.archive_path(40),
              {file("evil/ok.txt", "fine"), hard_link("evil/abs", (outside / "secret.txt").string()),
               hard_link("evil/rel", "../../../outside/secret.txt"), file("evil/suid", "#!/bin/sh\n", 04755),
               file("evil/sgid", "#!/bin/sh\n", 02755), file("evil/fifo", "")});
    // Marks the fifo entry as a named pipe in the central directory only.
    set_central_mode(repo.archive_path(40), "evil/fifo", S_IFIFO | 0644);

    const auto r = hostile::run_bounded(operations::op_install, "evil", deadline, scratch);

    ASSERT_TRUE(r.finished && !r.crashed) << r.how_it_ended;
    EXPECT_EQ(fs::hard_link_count(outside / "secret.txt"), 1u);
    EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
    for (const char* name : {"evil/abs", "evil/rel", "evil/suid", "evil/sgid", "evil/fifo"}) {
        const fs::path p = package_dir() / name;
        // An entry that was not extracted passes; only what did arrive is checked.
        if (!fs::exists(fs::symlink_status(p))) continue;
        // symlink_status keeps a link from passing as the regular file it points to.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << name;
        // equivalent compares device and inode, so a hard link to the secret fails here even when
        // its content matches.
        EXPECT_FALSE(fs::equivalent(p, outside / "secret.txt")) << name;
        struct stat st{};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << name;
    }
    // Whatever the outcome, it must be the one reported.
    const bool installed = local_database::is_package_installed_id(40);
    // The closing line and the presence of ok.txt must agree with the registry, whichever outcome
    // happened.
    EXPECT_EQ(r.closing(), installed ? "Operation 'INSTALL' Successful!" : "Operation 'INSTALL' Failed");
    EXPECT_EQ(fs::exists(package_dir() / "evil" / "ok.txt"), installed);
    EXPECT_TRUE(fs::is_empty(home.tmp()));
    hostile::print_figure("archive hard links, named pipe, set-id bits: " +
                          std::string(installed ? "installed as plain files" : "refused"));
}

}  // namespace
