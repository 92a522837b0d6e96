#include "packages/db_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "config/config.h"

namespace local_database {

namespace {

// Short enough that a waiting writer starts soon after the holder finishes;
// long enough not to spin.
constexpr std::chrono::milliseconds poll_interval{50};

std::string wait_text(std::chrono::milliseconds wait) {
    const auto ms = wait.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

std::string user_name(uid_t uid) {
    if (const passwd* pw = ::getpwuid(uid); pw && pw->pw_name) return pw->pw_name;
    return "#" + std::to_string(uid);
}

// The users whose processes hold a lock on the open file fd, from the
// kernel's table of locks; empty when it cannot tell.
std::set<uid_t> holders_of(int fd) {
    std::set<uid_t> users;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return users;
    char device[64];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters are "->".
        std::istringstream in(line);
        std::string number, kind, advisory, mode, pid, where;
        if (!(in >> number >> kind) || kind == "->" || !(in >> advisory >> mode >> pid >> where)) continue;
        if (kind != "FLOCK" || where != device) continue;
        struct stat proc {};
        if (::stat(("/proc/" + pid).c_str(), &proc) == 0) users.insert(proc.st_uid);
    }
    return users;
}

// ", held by user NAME" when another user's process holds the lock.
std::string held_by_other_user(int fd) {
    std::string names;
    for (const uid_t uid : holders_of(fd))
        if (uid != ::geteuid()) names += (names.empty() ? "" : ", ") + user_name(uid);
    return names.empty() ? std::string() : ", held by user " + names;
}

// The lock's folder, made private: only our own processes can open the lock
// file in it, so no other user can take the lock and hold every writer up.
// Nothing, with the reason, when it is a link or someone else's.
std::optional<std::string> private_lock_folder(std::string& error) {
    const std::string dir = config::get_package_data_directory() + "lock";
    ::mkdir(dir.c_str(), 0700);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        error = "Cannot make the package database lock folder " + dir + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "Cannot use the package database lock folder " + dir + ": it is not a folder";
        return std::nullopt;
    }
    if (st.st_uid != ::geteuid()) {
        error = "Cannot use the package database lock folder " + dir + ": it belongs to user " + user_name(st.st_uid);
        return std::nullopt;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        error = "Cannot make the package database lock folder " + dir + " private: " + std::strerror(errno);
        return std::nullopt;
    }
    return dir + "/";
}

enum class lock_result { held, busy, failed };

// Waits for an exclusive flock on fd until deadline. stop_on_strangers: give
// up waiting (busy) as soon as only other users' processes hold it.
lock_result wait_for_lock(int fd, std::chrono::steady_clock::time_point deadline, bool stop_on_strangers,
                          const db_lock::status_callback& status, bool& reported, int& err) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock_result::held;
        err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) return lock_result::failed;
        if (stop_on_strangers) {
            const auto users = holders_of(fd);
            if (!users.empty() && !users.count(::geteuid())) return lock_result::busy;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return lock_result::busy;
        if (!reported && status) status("Waiting for another operation on the package database to finish...");
        reported = true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll_interval, deadline - now));
    }
}

}  // namespace

std::string db_lock::lock_file_path() { return config::get_package_data_directory() + "lock/database.lock"; }

std::string db_lock::old_lock_file_path() { return config::get_package_data_directory() + "database.lock"; }

db_lock::db_lock(const status_callback& status, std::chrono::milliseconds max_wait) {
    const auto deadline = std::chrono::steady_clock::now() + max_wait;
    const auto folder = private_lock_folder(error_);
    if (!folder) return;
    const std::string path = lock_file_path();
    // Close-on-exec: a program started while the lock is held (a browser, a
    // file manager) must not keep it alive.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_ = "Cannot open the package database lock " + path + ": " + std::strerror(errno);
        return;
    }
    bool reported = false;
    int err = 0;
    switch (wait_for_lock(fd, deadline, false, status, reported, err)) {
        case lock_result::held: break;
        case lock_result::failed:
            error_ = "Cannot lock the package database " + path + ": " + std::strerror(err);
            ::close(fd);
            return;
        case lock_result::busy:
            error_ = "The package database is busy: another operation is changing it (lock " + path +
                     held_by_other_user(fd) + "); gave up after " + wait_text(max_wait);
            ::close(fd);
            return;
    }

    // Older releases lock the file in the data folder itself, which any user
    // who can read the folder can open and lock too. Held as well while such
    // a release may still be running, so that it waits for us and we for it;
    // but a lock there that only another user's processes hold is none of
    // ours (no client of ours could share it) and holds nobody up.
    const std::string old_path = old_lock_file_path();
    const int old_fd = ::open(old_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    if (old_fd >= 0 && ::fstat(old_fd, &st) == 0 && st.st_uid == ::geteuid()) {
        // Nobody else opens it from now on.
        if ((st.st_mode & 077) != 0) ::fchmod(old_fd, 0600);
        switch (wait_for_lock(old_fd, deadline, true, status, reported, err)) {
            case lock_result::held: old_fd_ = old_fd; break;
            case lock_result::failed: ::close(old_fd); break;
            case lock_result::busy:
                if (const auto users = holders_of(old_fd); !users.empty() && !users.count(::geteuid())) {
                    ::close(old_fd);
                    break;
                }
                error_ = "The package database is busy: another operation is changing it (lock " + old_path +
                         "); gave up after " + wait_text(max_wait);
                ::close(old_fd);
                ::close(fd);
                return;
        }
    } else if (old_fd >= 0) {
        ::close(old_fd);
    }
    fd_ = fd;
    mark_held(fd);
}

void db_lock::mark_held(int fd) {
    struct stat st {};
    // When the file cannot be looked at, assume the worst: it only costs a
    // look for leftovers.
    interrupted_ = ::fstat(fd, &st) != 0 || st.st_size != 0;
    if (interrupted_ && ::ftruncate(fd, 0) != 0) return;
    const std::string mark = std::to_string(::getpid()) + "\n";
    marked_ = ::pwrite(fd, mark.data(), mark.size(), 0) == static_cast<ssize_t>(mark.size());
}

db_lock::~db_lock() { release(); }

db_lock::db_lock(db_lock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      old_fd_(std::exchange(other.old_fd_, -1)),
      interrupted_(other.interrupted_),
      marked_(std::exchange(other.marked_, false)),
      error_(std::move(other.error_)) {}

db_lock& db_lock::operator=(db_lock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        old_fd_ = std::exchange(other.old_fd_, -1);
        interrupted_ = other.interrupted_;
        marked_ = std::exchange(other.marked_, false);
        error_ = std::move(other.error_);
    }
    return *this;
}

void db_lock::release() noexcept {
    // Closing the only descriptor of the open file drops the flock.
    if (old_fd_ >= 0) ::close(std::exchange(old_fd_, -1));
    // Still ours until the close below: nobody else reads or marks it meanwhile.
    if (fd_ >= 0 && std::exchange(marked_, false)) (void)::ftruncate(fd_, 0);
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace local_database
