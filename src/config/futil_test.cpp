#include "config/futil.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

#include <filesystem>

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
