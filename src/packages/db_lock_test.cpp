/*
 * Tests of db_lock across processes: spawn forks a child whose exit code reports what it saw,
 * signal_pipe lets the parent wait until that child holds the lock, and exit_code collects it. The
 * cases cover giving up after the wait with a single status line, taking a free lock, moving a
 * held lock, waiting for a holder to finish or be killed, and two processes writing the registry
 * under the lock. Run as root, another_user also has a real process of user nobody hold the locks
 * or own the lock folder.
 */
#include "packages/db_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "packages/local_database.h"
#include "packages/local_database_test_support.h"
#include "testing/temp_env.h"

namespace local_database {
namespace {

using namespace std::chrono_literals;
using local_database_testing::database_test;
using local_database_testing::make_package;

// Runs body in a child process that ends with body's result.
template <class Body>
pid_t spawn(Body body) {
    const pid_t pid = ::fork();
    // _exit rather than return, so the child leaves at once with body's result as its exit status,
    // without running atexit handlers or unwinding back into the test runner it was forked from.
    if (pid == 0) ::_exit(body());
    return pid;
}

int exit_code(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // Ended by a signal, or not reaped, gives -1, which is what a SIGKILLed holder must give
    // below.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A pipe that lets one process wait for a byte (or end of file) from another.
struct signal_pipe {
    int fds[2]{-1, -1};
    signal_pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~signal_pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (fds[0] >= 0) ::close(std::exchange(fds[0], -1));
    }
    void close_write() {
        if (fds[1] >= 0) ::close(std::exchange(fds[1], -1));
    }
    void notify() { (void)!::write(fds[1], "x", 1); }
    // False at end of file, once every write end is closed; the marker test uses that as a start
    // signal for all children at once.
    bool wait() {
        char c;
        return ::read(fds[0], &c, 1) == 1;
    }
};

using database_lock = database_test;

TEST_F(database_lock, a_second_writer_reports_once_then_gives_up) {
    db_lock first;
    ASSERT_TRUE(first.held()) << first.error();
    EXPECT_TRUE(first.error().empty());

    std::vector<std::string> status;
    const auto start = std::chrono::steady_clock::now();
    // first is still held by this process, yet second waits like one in another process, because
    // locks are per object.
    db_lock second([&](const std::string& line) { status.push_back(line); }, 300ms);
    const auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE(second.held());
    EXPECT_FALSE(static_cast<bool>(second));
    EXPECT_NE(second.error().find("busy"), std::string::npos) << second.error();
    EXPECT_NE(second.error().find("database.lock"), std::string::npos) << second.error();
    // The wait loop polls about every 50 ms for 300 ms, but the status line is sent only the first
    // time the lock is busy.
    EXPECT_EQ(status.size(), 1u);
    EXPECT_GE(waited, 300ms);
}

TEST_F(database_lock, a_free_lock_is_taken_without_a_status_line) {
    int calls = 0;
    {
        // With a 0 ms wait a free lock is still taken on the first try, before any status line
        // could be sent.
        db_lock lock([&](const std::string&) { ++calls; }, 0ms);
        EXPECT_TRUE(lock.held()) << lock.error();
    }
    db_lock again([&](const std::string&) { ++calls; }, 0ms);
    EXPECT_TRUE(again.held()) << again.error();
    EXPECT_EQ(calls, 0);
    // Letting go empties the lock file but leaves it in place.
    EXPECT_TRUE(std::filesystem::exists(db_lock::lock_file_path()));
}

TEST_F(database_lock, moving_keeps_the_lock_until_the_new_owner_ends) {
    std::optional<db_lock> owner;
    {
        db_lock lock;
        ASSERT_TRUE(lock.held());
        owner.emplace(std::move(lock));
        // The moved-from object gives up its descriptor, so its destruction at the end of this
        // block does not drop the lock.
        EXPECT_FALSE(lock.held());
    }
    // owner still holds the lock, so a new lock with no wait fails until owner is reset.
    EXPECT_FALSE(db_lock({}, 0ms).held());
    owner.reset();
    EXPECT_TRUE(db_lock({}, 0ms).held());
}

TEST_F(database_lock, a_waiting_writer_gets_the_lock_when_the_other_process_finishes) {
    signal_pipe locked;
    const pid_t holder = spawn([&] {
        db_lock lock;
        if (!lock) return 2;
        locked.notify();
        std::this_thread::sleep_for(300ms);
        return 0;
    });
    // The parent must not try before the child holds the lock, or it would take the lock itself
    // and send no status line.
    ASSERT_TRUE(locked.wait());

    int status_lines = 0;
    db_lock lock([&](const std::string&) { ++status_lines; }, 30s);
    EXPECT_TRUE(lock.held()) << lock.error();
    // The child keeps the lock for 300 ms, well within the 30 s allowed, so this lock waits, sends
    // one status line, and then gets the lock.
    EXPECT_EQ(status_lines, 1);
    EXPECT_EQ(exit_code(holder), 0);
}

TEST_F(database_lock, a_killed_holder_leaves_no_lock_behind) {
    signal_pipe locked;
    const pid_t holder = spawn([&] {
        db_lock lock;
        if (!lock) return 2;
        locked.notify();
        ::pause();
        return 0;
    });
    ASSERT_TRUE(locked.wait());
    EXPECT_FALSE(db_lock({}, 0ms).held());

    ::kill(holder, SIGKILL);
    // SIGKILL ends the holder with no chance to let go; the kernel still drops its flock.
    EXPECT_EQ(exit_code(holder), -1);
    db_lock lock({}, 10s);
    EXPECT_TRUE(lock.held()) << lock.error();
}

TEST_F(database_lock, two_processes_marking_at_once_lose_no_entry) {
    constexpr int per_process = 100;
    signal_pipe go;
    auto marker = [&](int first_id) {
        return [&go, first_id] {
            // Each child closes its copy of the write end; its read sees end of file only once the
            // parent closes its own, so both children start together.
            go.close_write();
            go.wait();  // end of file: both processes start together
            for (int id = first_id; id < first_id + per_process; ++id) {
                db_lock lock({}, 60s);
                if (!lock) return 2;
                // Each entry is written under its own db_lock; a lost update by either process
                // would leave fewer than 200 ids below.
                if (!mark_installed(make_package(id, 2024, 1, 1, "1.0"))) return 3;
            }
            return 0;
        };
    };
    const pid_t a = spawn(marker(1));
    const pid_t b = spawn(marker(1001));
    go.close_write();
    EXPECT_EQ(exit_code(a), 0);
    EXPECT_EQ(exit_code(b), 0);

    auto ids = ids_of_registry();
    EXPECT_EQ(ids.size(), 2u * per_process);
    std::sort(ids.begin(), ids.end());
    std::vector<std::int32_t> expected;
    for (int id = 1; id <= per_process; ++id) expected.push_back(id);
    for (int id = 1001; id < 1001 + per_process; ++id) expected.push_back(id);
    EXPECT_EQ(ids, expected);
}

// ---------------------------------------------------------------- another local user

// Another user ("nobody") who can reach the package directory, played by a
// real process of that user: as root we can become it.
class another_user : public database_lock {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as nobody";
        // nobody must be able to reach the data folder, as on a machine where
        // the home folder is readable by others.
        for (auto p = data_dir(); p != p.root_path() && p != home.root().parent_path(); p = p.parent_path()) {
            std::filesystem::create_directories(p);
            ::chmod(p.c_str(), 0755);
        }
    }
    void TearDown() override {
        for (const pid_t pid : started) {
            ::kill(pid, SIGKILL);
            exit_code(pid);
        }
    }
    // Starts flock(1) as nobody on path; true once it holds the lock.
    bool lock_as_nobody(const std::filesystem::path& path) {
        const pid_t pid = spawn([&] {
            ::execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "flock",
                    "--exclusive", "--no-fork", path.c_str(), "sleep", "60", static_cast<char*>(nullptr));
            // Reached only when execl fails.
            return 127;
        });
        started.push_back(pid);
        // Polls for up to 200 tries of 25 ms, until our own non-blocking flock on the file is
        // refused.
        for (int k = 0; k < 200; ++k) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            const bool busy = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            if (fd >= 0) ::close(fd);
            if (busy) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }
    std::vector<pid_t> started;
};

TEST_F(another_user, the_lock_file_is_ours_alone) {
    db_lock lock({}, 0ms);
    ASSERT_TRUE(lock.held()) << lock.error();
    struct stat file {}, folder {};
    ASSERT_EQ(::lstat(db_lock::lock_file_path().c_str(), &file), 0);
    ASSERT_EQ(::lstat(std::filesystem::path(db_lock::lock_file_path()).parent_path().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(std::filesystem::path(db_lock::lock_file_path()).parent_path().parent_path(), data_dir().parent_path());
}

// The lock file of older releases, left readable to everybody, locked by
// another user: that holds nobody up any more. Our own older client still
// running is still waited for.
TEST_F(another_user, a_lock_another_user_holds_on_the_old_file_blocks_nothing) {
    const auto old_lock = data_dir() / "database.lock";
    // An empty old-style lock file that any user can open, as older releases left it.
    testing_support::write_file(old_lock, "");
    ::chmod(old_lock.c_str(), 0644);
    ASSERT_TRUE(lock_as_nobody(old_lock));

    const auto start = std::chrono::steady_clock::now();
    {
        db_lock lock({}, 2s);
        EXPECT_TRUE(lock.held()) << lock.error();
        // db_lock gives up waiting on the old file as soon as only another user's processes hold
        // it, so it does not use the 2 s it was given.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }

    // An older client of ours: a process of our own holding the old file.
    ::kill(started.back(), SIGKILL);
    signal_pipe locked;
    const pid_t ours = spawn([&] {
        const int fd = ::open(old_lock.c_str(), O_RDWR);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 2;
        locked.notify();
        ::pause();
        return 0;
    });
    started.push_back(ours);
    ASSERT_TRUE(locked.wait());
    // A process of our own holds the old file, so db_lock waits the full 300 ms and reports the
    // database busy.
    db_lock waits({}, 300ms);
    EXPECT_FALSE(waits.held());
    EXPECT_NE(waits.error().find("busy"), std::string::npos) << waits.error();
}

// A lock folder that another user made first is not used, and the reason
// names that user.
TEST_F(another_user, a_lock_folder_of_another_user_is_refused_by_name) {
    const auto folder = data_dir() / "lock";
    std::filesystem::create_directories(folder);
    // The owner check comes before any change of mode, so a folder owned by another user is
    // refused even when it is open to all.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ::chmod(folder.c_str(), 0777);
    db_lock lock({}, 300ms);
    EXPECT_FALSE(lock.held());
    EXPECT_NE(lock.error().find("belongs to user nobody"), std::string::npos) << lock.error();
}

}  // namespace
}  // namespace local_database
