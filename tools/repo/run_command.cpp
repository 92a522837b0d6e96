/*
 * Starts a program with posix_spawnp in a chosen folder, with standard input from /dev/null and
 * standard output and error both fed into one pipe, then reads that pipe to its end and reaps the
 * child. pipe_ends and spawn_actions tie the pipe descriptors and the spawn file actions to scope,
 * so every early return releases them. The parent must close its own write end before reading, or
 * the read loop would never see end of file.
 */
#include "tools/repo/run_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace repo_tool {

namespace {

// The two ends of a pipe, closed when the scope ends.
struct pipe_ends {
    // Both ends are -1 when pipe2 fails, which run_command detects through fd[0].
    int fd[2] = {-1, -1};
    pipe_ends() {
        // O_CLOEXEC keeps the raw pipe ends out of the child; it gets the write end only through
        // the dup2 actions.
        if (::pipe2(fd, O_CLOEXEC) != 0) fd[0] = fd[1] = -1;
    }
    ~pipe_ends() {
        close_write();
        if (fd[0] >= 0) ::close(fd[0]);
    }
    pipe_ends(const pipe_ends&) = delete;
    pipe_ends& operator=(const pipe_ends&) = delete;
    void close_write() {
        if (fd[1] >= 0) ::close(fd[1]);
        fd[1] = -1;
    }
};

struct spawn_actions {
    posix_spawn_file_actions_t actions;
    spawn_actions() { posix_spawn_file_actions_init(&actions); }
    ~spawn_actions() { posix_spawn_file_actions_destroy(&actions); }
    spawn_actions(const spawn_actions&) = delete;
    spawn_actions& operator=(const spawn_actions&) = delete;
};

}  // namespace

command_result run_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    command_result result;
    pipe_ends out;
    if (argv.empty() || out.fd[0] < 0) {
        result.output = "cannot make a pipe";
        return result;
    }
    spawn_actions sa;
    posix_spawn_file_actions_addchdir_np(&sa.actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&sa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&sa.actions, out.fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&sa.actions, out.fd[1], STDERR_FILENO);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &sa.actions, nullptr, args.data(), environ);
    // After this the child's copies are the only writers, so read returns 0 once they are all
    // closed.
    out.close_write();
    if (rc != 0) {
        result.output = std::strerror(rc);
        return result;
    }
    result.started = true;
    char buf[4096];
    // Interrupted reads are retried; any other error stops reading and keeps what was collected.
    for (;;) {
        const ssize_t n = ::read(out.fd[0], buf, sizeof buf);
        if (n > 0) result.output.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal leaves exit_code at -1.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

}  // namespace repo_tool
