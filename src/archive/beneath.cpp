#include "archive/beneath.h"

#include "archive/unzip.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace m_unzip {

namespace {

// Both start out allowing openat2: forced by a test, refused by the kernel.
std::atomic<bool> g_forced_walk{false};
std::atomic<bool> g_openat2_refused{false};

}  // namespace

void force_component_walk(bool on) { g_forced_walk = on; }

void apply_test_resolution_from_environment() {
    const char* flag = std::getenv("CVPM_TEST_NO_OPENAT2");
    if (flag && *flag && std::string_view(flag) != "0") force_component_walk(true);
}

}  // namespace m_unzip

namespace m_unzip::detail {

namespace {

// A folder map this large is emptied rather than grown: each entry holds a
// descriptor, and the process may hold only so many.
constexpr std::size_t max_open_folders = 64;

// How many times a resolution that a concurrent rename disturbed (EAGAIN)
// is tried again before the walk takes over.
constexpr int openat2_attempts = 3;

long openat2_call(int folder_fd, const char* path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<unsigned>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return ::syscall(SYS_openat2, folder_fd, path, &how, sizeof how);
}

// openat2's answer: a descriptor, -1 with errno for a real refusal, or -2
// when openat2 itself is not available here (the walk must answer).
int open_in_one_call(int folder_fd, const std::string& path, int flags, mode_t mode) {
    for (int attempt = 0; attempt < openat2_attempts; ++attempt) {
        const long fd = openat2_call(folder_fd, path.c_str(), flags, mode);
        if (fd >= 0) return static_cast<int>(fd);
        // No such call (before 5.6), filtered (a container's seccomp
        // profile), or a struct it does not know: never again this run.
        if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
            g_openat2_refused = true;
            return -2;
        }
        if (errno != EAGAIN && errno != EINTR) return -1;
    }
    return -2;
}

int open_by_walk(int folder_fd, const std::string& path, int flags, mode_t mode) {
    unique_fd held;
    int at = folder_fd;
    std::size_t from = 0;
    for (std::size_t slash; (slash = path.find('/', from)) != std::string::npos; from = slash + 1) {
        const std::string part = path.substr(from, slash - from);
        unique_fd next(::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return -1;
        held = std::move(next);
        at = held.get();
    }
    return ::openat(at, path.c_str() + from, flags | O_NOFOLLOW, mode);
}

}  // namespace

bool resolving_in_one_call() { return !g_forced_walk && !g_openat2_refused; }

unique_fd open_beneath(int folder_fd, const std::string& path, int flags, mode_t mode) {
    if (path.empty() || path.front() == '/') {
        errno = EXDEV;
        return unique_fd();
    }
    if (resolving_in_one_call()) {
        const int fd = open_in_one_call(folder_fd, path, flags | O_NOFOLLOW, mode);
        if (fd != -2) return unique_fd(fd);
    }
    return unique_fd(open_by_walk(folder_fd, path, flags, mode));
}

int folder_fds::get(const std::string& folder) {
    if (folder.empty()) return root_fd_;
    if (const auto it = open_.find(folder); it != open_.end()) return it->second.get();
    unique_fd fd;
    if (resolving_in_one_call()) {
        fd = open_beneath(root_fd_, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else {
        // The walk starts from the nearest folder already open: one call per
        // folder, as with openat2.
        const int parent = get(folder_of(folder));
        if (parent < 0) return -1;
        fd = unique_fd(::openat(parent, name_of(folder).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd) return -1;
    if (open_.size() >= max_open_folders) open_.clear();
    const int raw = fd.get();
    open_.emplace(folder, std::move(fd));
    return raw;
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace m_unzip::detail
