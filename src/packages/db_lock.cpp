#include "packages/db_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

}  // namespace

std::string db_lock::lock_file_path() { return config::get_package_data_directory() + "database.lock"; }

db_lock::db_lock(const status_callback& status, std::chrono::milliseconds max_wait) {
    const std::string path = lock_file_path();
    // Close-on-exec: a program started while the lock is held (a browser, a
    // file manager) must not keep it alive.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error_ = "Cannot open the package database lock " + path + ": " + std::strerror(errno);
        return;
    }

    const auto deadline = std::chrono::steady_clock::now() + max_wait;
    bool reported = false;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) {
            error_ = "Cannot lock the package database " + path + ": " + std::strerror(err);
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            error_ = "The package database is busy: another operation is changing it (lock " + path +
                     "); gave up after " + wait_text(max_wait);
            break;
        }
        if (!reported && status) {
            status("Waiting for another operation on the package database to finish...");
        }
        reported = true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll_interval, deadline - now));
    }
    ::close(fd);
}

db_lock::~db_lock() { release(); }

db_lock::db_lock(db_lock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::move(other.error_)) {}

db_lock& db_lock::operator=(db_lock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        error_ = std::move(other.error_);
    }
    return *this;
}

void db_lock::release() noexcept {
    // Closing the only descriptor of the open file drops the flock.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace local_database
