// Paths below a folder descriptor: whichever way they are resolved (openat2,
// the walk a test forces, the walk the kernel forces by refusing openat2),
// no link is followed, on the way or at the end, and nothing is created
// where a link points.
#include "archive/beneath.h"
#include "archive/unzip.h"
#include "testing/temp_env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <filesystem>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

// A package folder with links of every kind planted in it, and a folder
// outside it that no case may reach.
struct planted {
    fs::path root, outside;
    explicit planted(const fs::path& base) : root(base / "pkg"), outside(base / "outside") {
        fs::create_directories(root / "real/sub");
        fs::create_directories(outside);
        write_file(root / "real/file.txt", "f");
        fs::create_directory_symlink(outside, root / "link_out");   // absolute, leaving
        fs::create_directory_symlink("real", root / "link_in");     // relative, staying inside
        fs::create_directory_symlink("sub", root / "real/sub_link");
        fs::create_symlink("nowhere", root / "dangling");
    }
};

struct folder_case {
    const char* folder;
    bool opens;
};

// Folders as an extraction asks for them.
const folder_case folder_cases[] = {
    {"real", true},
    {"real/sub", true},
    {"link_out", false},             // a link as the folder itself
    {"link_in", false},              // even one that stays inside
    {"link_in/sub", false},          // a link on the way
    {"real/sub_link", false},        // a link at the end of a longer path
    {"missing", false},
    {"real/file.txt", false},        // a file where a folder is needed
};

struct create_case {
    const char* path;
    bool creates;
    const char* must_not_exist;  // relative to the base folder: where a followed link would have written
};

// New files as an extraction creates them (O_CREAT | O_EXCL).
const create_case create_cases[] = {
    {"real/new.txt", true, nullptr},
    {"new_top.txt", true, nullptr},
    {"link_in/through.txt", false, "pkg/real/through.txt"},
    {"link_out/new.txt", false, "outside/new.txt"},
    {"real/sub_link/new.txt", false, "pkg/real/sub/new.txt"},
    {"dangling", false, "pkg/nowhere"},
    {"/absolute.txt", false, nullptr},
};

// What goes wrong, one line per case; empty when every case holds.
std::string mismatches(const planted& p) {
    std::ostringstream out;
    const m_unzip::detail::unique_fd root(::open(p.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    m_unzip::detail::folder_fds folders(root.get());
    for (const auto& c : folder_cases) {
        const bool opened = folders.get(c.folder) >= 0;
        if (opened != c.opens) out << "folder " << c.folder << (opened ? " opened\n" : " refused\n");
    }
    for (const auto& c : create_cases) {
        const auto fd = m_unzip::detail::open_beneath(root.get(), c.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (static_cast<bool>(fd) != c.creates) out << "create " << c.path << (fd ? " created\n" : " refused\n");
        if (c.must_not_exist && fs::exists(fs::symlink_status(p.root.parent_path() / c.must_not_exist)))
            out << "create " << c.path << " wrote " << c.must_not_exist << "\n";
    }
    // Cleared for the next round, a wrong write included.
    fs::remove(p.root / "real/new.txt");
    fs::remove(p.root / "new_top.txt");
    for (const auto& c : create_cases)
        if (c.must_not_exist) fs::remove(p.root.parent_path() / c.must_not_exist);
    return out.str();
}

class beneath_test : public ::testing::Test {
protected:
    testing_support::temp_home home;
    planted p{home.root()};

    // Back to what the environment asks for (the second ctest run forces the walk).
    void TearDown() override {
        m_unzip::force_component_walk(false);
        m_unzip::apply_test_resolution_from_environment();
    }
};

TEST_F(beneath_test, no_link_is_followed_in_one_call_or_by_the_walk) {
    for (const bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "walk" : "one call");
        m_unzip::force_component_walk(walk);
        EXPECT_EQ(mismatches(p), "");
        EXPECT_EQ(m_unzip::detail::resolving_in_one_call(), !walk);
    }
}

// A kernel before 5.6 answers openat2 with ENOSYS, a container's seccomp
// profile often with EPERM: the first refusal switches to the walk, which
// gives the same answers. Each runs in a child process under a filter that
// refuses openat2 that way.
TEST_F(beneath_test, a_kernel_that_refuses_openat2_gets_the_walk_and_the_same_answers) {
    m_unzip::force_component_walk(false);
    for (const int refusal : {ENOSYS, EPERM}) {
        SCOPED_TRACE(refusal == ENOSYS ? "ENOSYS" : "EPERM");
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipe_fds[0]);
            sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(refusal) & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
            std::string report;
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
                report = "no seccomp filter\n";
            } else {
                report = mismatches(p);
                if (m_unzip::detail::resolving_in_one_call()) report += "still resolving in one call\n";
            }
            const ssize_t n = ::write(pipe_fds[1], report.data(), report.size());
            ::_exit(n == static_cast<ssize_t>(report.size()) ? 0 : 1);
        }
        ::close(pipe_fds[1]);
        std::string report;
        char buf[4096];
        for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
        ::close(pipe_fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (report == "no seccomp filter\n") GTEST_SKIP() << "seccomp filters are not available here";
        EXPECT_EQ(report, "");
    }
}

}  // namespace
