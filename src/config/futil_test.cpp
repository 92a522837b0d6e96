#include "config/futil.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_env.h"

namespace fs = std::filesystem;

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporaryFile) {
    testing_support::scoped_temp_dir dir;
    const auto path = (dir.path() / "db.csv").string();
    ASSERT_TRUE(futil::atomic_write_file(path, "old\r\n"));
    ASSERT_TRUE(futil::atomic_write_file(path, "new\r\n", 0600));
    EXPECT_EQ(futil::read_whole_file(path), "new\r\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, AFailedWriteKeepsTheOldFile) {
    testing_support::scoped_temp_dir dir;
    const auto path = (dir.path() / "db.csv").string();
    ASSERT_TRUE(futil::atomic_write_file(path, "old"));
    // A file-size limit makes the write fail part-way, as a full disk would.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit {};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool ok = futil::atomic_write_file(path, std::string(4096, 'n'));
    setrlimit(RLIMIT_FSIZE, &old_limit);
    EXPECT_FALSE(ok);
    EXPECT_EQ(futil::read_whole_file(path), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, FailsWhenTheFolderIsMissing) {
    EXPECT_FALSE(futil::atomic_write_file("/nonexistent-dir/x/db.csv", "x"));
}

TEST(ReadFileLimited, RefusesLargerFiles) {
    testing_support::scoped_temp_dir dir;
    const auto path = (dir.path() / "f").string();
    testing_support::write_file(path, std::string(100, 'x'));
    EXPECT_EQ(futil::read_file_limited(path, 100)->size(), 100u);
    EXPECT_FALSE(futil::read_file_limited(path, 99));
    EXPECT_FALSE(futil::read_whole_file((dir.path() / "missing").string()));
}

// The file's size only sizes the first read: a file that says 0 (a pipe,
// a /proc file) or grows while it is read must still come back whole.
TEST(ReadFileLimited, ReadsToTheEndWhateverTheSizeSaid) {
    testing_support::scoped_temp_dir dir;
    const auto path = (dir.path() / "big").string();
    std::string content;
    for (int i = 0; content.size() < 300'000; ++i) content += std::to_string(i) + ",";
    testing_support::write_file(path, content);
    EXPECT_EQ(futil::read_whole_file(path), content);
    EXPECT_FALSE(futil::read_file_limited(path, content.size() - 1));

    // A reader that stops early must not leave the writer blocked or killed.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        for (std::size_t at = 0; at < content.size();) {
            const ssize_t n = ::write(fds[1], content.data() + at, std::min<std::size_t>(5000, content.size() - at));
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    const auto piped = futil::read_file_limited("/proc/self/fd/" + std::to_string(fds[0]), content.size());
    ::close(fds[0]);
    writer.join();
    EXPECT_EQ(piped, content);
}

// Few paths or many (the many on several threads): each answer belongs to
// its own path. A missing file and a folder are not removed; a link goes,
// not what it points to.
TEST(RemoveFiles, AnswersForEachPathInItsPlace) {
    for (const std::size_t count : {5u, 40u}) {
        SCOPED_TRACE(count);
        testing_support::scoped_temp_dir dir;
        const fs::path kept = dir.path() / "kept.txt";
        std::ofstream(kept) << "kept";
        std::vector<std::string> paths;
        std::vector<bool> expected;
        for (std::size_t k = 0; k < count; ++k) {
            const fs::path p = dir.path() / ("f" + std::to_string(k));
            switch (k % 5) {
                case 0: std::ofstream(p) << k; expected.push_back(true); break;
                case 1: expected.push_back(false); break;  // never made
                case 2: fs::create_directory(p); expected.push_back(false); break;
                case 3: fs::create_symlink(kept, p); expected.push_back(true); break;
                default: std::ofstream(p) << std::string(20000, 'x'); expected.push_back(true); break;
            }
            paths.push_back(p.string());
        }
        EXPECT_EQ(futil::remove_files(paths), expected);
        for (std::size_t k = 0; k < count; ++k)
            EXPECT_EQ(fs::exists(fs::symlink_status(paths[k])), k % 5 == 2) << paths[k];
        EXPECT_TRUE(fs::exists(kept));
    }
}

// Folders deleted whole, with what they hold (a link inside goes, what it
// points to stays), whether on one thread or several.
TEST(RemoveFiles, RemoveTreesTakesEachFolderWhole) {
    for (const std::size_t count : {2u, 9u}) {
        SCOPED_TRACE(count);
        testing_support::scoped_temp_dir dir;
        const fs::path outside = dir.path() / "outside.txt";
        std::ofstream(outside) << "stays";
        std::vector<std::string> folders;
        for (std::size_t k = 0; k < count; ++k) {
            const fs::path f = dir.path() / ("staging-" + std::to_string(k));
            fs::create_directories(f / "deep" / "deeper");
            std::ofstream(f / "entries.lst") << "a\n";
            std::ofstream(f / "deep" / "deeper" / "0") << k;
            fs::create_symlink(outside, f / "deep" / "link");
            folders.push_back(f.string());
        }
        folders.push_back((dir.path() / "never-made").string());
        futil::remove_trees(folders);
        for (const auto& f : folders) EXPECT_FALSE(fs::exists(fs::symlink_status(f))) << f;
        EXPECT_TRUE(fs::exists(outside));
    }
}

// One folder of many files, some deep, with links to a file and to a folder
// outside it: all of it goes, what the links point to stays.
TEST(RemoveFiles, RemoveTreeTakesTheFolderWholeWithoutFollowingLinks) {
    testing_support::scoped_temp_dir dir;
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside / "inner");
    std::ofstream(outside / "inner" / "keep.txt") << "keep";
    const fs::path tree = dir.path() / "backup" / "7";
    for (int k = 0; k < 40; ++k) {
        const fs::path folder = tree / "files" / ("d" + std::to_string(k % 3)) / "sub";
        fs::create_directories(folder);
        std::ofstream(folder / ("f" + std::to_string(k))) << k;
    }
    fs::create_symlink(outside, tree / "files" / "folder-link");
    fs::create_symlink(outside / "inner" / "keep.txt", tree / "file-link");
    futil::remove_tree(tree.string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(dir.path() / "backup"));
    EXPECT_TRUE(fs::exists(outside / "inner" / "keep.txt"));
    futil::remove_tree((dir.path() / "never-made").string());  // nothing to do, no harm
}
