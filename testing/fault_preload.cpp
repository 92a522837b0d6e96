// A library that tests put in LD_PRELOAD of a real cvpm process to make one
// chosen system call fail, as a full or failing disk would:
//
//   CVPM_FAULT_RENAME=SUFFIX      rename() to a path ending in SUFFIX fails with EIO
//   CVPM_FAULT_RENAME_EXIT=SUFFIX the process dies (exit 9) instead of that rename
//   CVPM_FAULT_FSYNC_DIR=1        fsync() of a folder fails with EIO
//   CVPM_FAULT_SYNCFS_EXIT=1      the process dies (exit 9) instead of its first syncfs()
//   CVPM_FAULT_CREATE_EXIT=SUFFIX the process dies (exit 9) instead of creating, by
//                                 open() or openat() with O_CREAT, a file whose path
//                                 (for openat, the folder's path and the name) ends in SUFFIX
//
// and to press Ctrl-C at a chosen moment:
//
//   CVPM_SIGINT_RENAME=SUFFIX     the process sends itself SIGINT just before its
//                                 first rename() to a path ending in SUFFIX
//
// and to count what a command flushes:
//
//   CVPM_COUNT_FLUSHES=PATH       at exit, writes "<fsync+fdatasync> <syncfs>" to PATH
//
// Only the test suite builds and loads it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool ends_with(const char* text, const char* suffix) {
    if (!text || !suffix || !*suffix) return false;
    const std::size_t n = std::strlen(text), m = std::strlen(suffix);
    return n >= m && std::strcmp(text + n - m, suffix) == 0;
}

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

std::atomic<int> file_flushes{0};
std::atomic<int> filesystem_flushes{0};

// Runs at a normal exit, after main has returned.
struct flush_report {
    ~flush_report() {
        const char* path = std::getenv("CVPM_COUNT_FLUSHES");
        if (!path || !*path) return;
        if (std::FILE* f = std::fopen(path, "w")) {
            std::fprintf(f, "%d %d\n", file_flushes.load(), filesystem_flushes.load());
            std::fclose(f);
        }
    }
} report_at_exit;

// The mode that open and openat are given only when they create.
mode_t creation_mode(int flags, std::va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    static std::atomic<bool> interrupted{false};
    if (ends_with(to, std::getenv("CVPM_SIGINT_RENAME")) && !interrupted.exchange(true)) ::kill(::getpid(), SIGINT);
    if (ends_with(to, std::getenv("CVPM_FAULT_RENAME_EXIT"))) ::_exit(9);
    if (ends_with(to, std::getenv("CVPM_FAULT_RENAME"))) {
        errno = EIO;
        return -1;
    }
    static const auto next = real<int (*)(const char*, const char*)>("rename");
    return next(from, to);
}

extern "C" int open(const char* path, int flags, ...) {
    std::va_list args;
    va_start(args, flags);
    const mode_t mode = creation_mode(flags, args);
    va_end(args);
    if ((flags & O_CREAT) && ends_with(path, std::getenv("CVPM_FAULT_CREATE_EXIT"))) ::_exit(9);
    static const auto next = real<int (*)(const char*, int, ...)>("open");
    return next(path, flags, mode);
}

// The extraction creates a file by its name in a folder it holds open: the
// path the suffix is matched against is the folder's, as the kernel names
// it, and the name.
extern "C" int openat(int dirfd, const char* path, int flags, ...) {
    std::va_list args;
    va_start(args, flags);
    const mode_t mode = creation_mode(flags, args);
    va_end(args);
    const char* suffix = std::getenv("CVPM_FAULT_CREATE_EXIT");
    if ((flags & O_CREAT) && suffix && *suffix) {
        if (*path == '/' || dirfd == AT_FDCWD) {
            if (ends_with(path, suffix)) ::_exit(9);
        } else {
            char link[64];
            char folder[4096];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            const ssize_t n = ::readlink(link, folder, sizeof folder - 1);
            if (n > 0) {
                folder[n] = '\0';
                std::string full = std::string(folder) + "/" + path;
                if (ends_with(full.c_str(), suffix)) ::_exit(9);
            }
        }
    }
    static const auto next = real<int (*)(int, const char*, int, ...)>("openat");
    return next(dirfd, path, flags, mode);
}

extern "C" int fsync(int fd) {
    const char* flag = std::getenv("CVPM_FAULT_FSYNC_DIR");
    struct stat st {};
    if (flag && *flag == '1' && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    ++file_flushes;
    static const auto next = real<int (*)(int)>("fsync");
    return next(fd);
}

extern "C" int fdatasync(int fd) {
    ++file_flushes;
    static const auto next = real<int (*)(int)>("fdatasync");
    return next(fd);
}

extern "C" int syncfs(int fd) {
    const char* flag = std::getenv("CVPM_FAULT_SYNCFS_EXIT");
    if (flag && *flag == '1') ::_exit(9);
    ++filesystem_flushes;
    static const auto next = real<int (*)(int)>("syncfs");
    return next(fd);
}
