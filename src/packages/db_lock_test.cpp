#include "packages/db_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "packages/local_database.h"
#include "packages/local_database_test_support.h"

namespace local_database {
namespace {

using namespace std::chrono_literals;
using local_database_testing::database_test;
using local_database_testing::make_package;

// Runs body in a child process that ends with body's result.
template <class Body>
pid_t spawn(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

int exit_code(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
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
    db_lock second([&](const std::string& line) { status.push_back(line); }, 300ms);
    const auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE(second.held());
    EXPECT_FALSE(static_cast<bool>(second));
    EXPECT_NE(second.error().find("busy"), std::string::npos) << second.error();
    EXPECT_NE(second.error().find("database.lock"), std::string::npos) << second.error();
    EXPECT_EQ(status.size(), 1u);
    EXPECT_GE(waited, 300ms);
}

TEST_F(database_lock, a_free_lock_is_taken_without_a_status_line) {
    int calls = 0;
    {
        db_lock lock([&](const std::string&) { ++calls; }, 0ms);
        EXPECT_TRUE(lock.held()) << lock.error();
    }
    db_lock again([&](const std::string&) { ++calls; }, 0ms);
    EXPECT_TRUE(again.held()) << again.error();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(std::filesystem::exists(db_lock::lock_file_path()));
}

TEST_F(database_lock, moving_keeps_the_lock_until_the_new_owner_ends) {
    std::optional<db_lock> owner;
    {
        db_lock lock;
        ASSERT_TRUE(lock.held());
        owner.emplace(std::move(lock));
        EXPECT_FALSE(lock.held());
    }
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
    ASSERT_TRUE(locked.wait());

    int status_lines = 0;
    db_lock lock([&](const std::string&) { ++status_lines; }, 30s);
    EXPECT_TRUE(lock.held()) << lock.error();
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
    EXPECT_EQ(exit_code(holder), -1);
    db_lock lock({}, 10s);
    EXPECT_TRUE(lock.held()) << lock.error();
}

TEST_F(database_lock, two_processes_marking_at_once_lose_no_entry) {
    constexpr int per_process = 100;
    signal_pipe go;
    auto marker = [&](int first_id) {
        return [&go, first_id] {
            go.close_write();
            go.wait();  // end of file: both processes start together
            for (int id = first_id; id < first_id + per_process; ++id) {
                db_lock lock({}, 60s);
                if (!lock) return 2;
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

}  // namespace
}  // namespace local_database
