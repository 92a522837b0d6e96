/*
 * Creates uniquely named temporary files with mkostemp and ties each file's life to its temp_file
 * object. The destructor and move assignment discard the file, closing its descriptor and
 * unlinking its path, unless keep() has taken the path first. write_all, sync and close all pass
 * their outcome through note(), which keeps the errno of the first failure so that write_failure()
 * can describe it later.
 */
#include "network/temp_file.h"

#include "config/futil.h"
#include "config/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace networking {

std::optional<temp_file> temp_file::create() {
    const char* dir = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    return create_in(std::string(dir && *dir ? dir : "/tmp") + "/");
}

std::optional<temp_file> temp_file::create_in(const std::string& folder) {
    std::string pattern = folder + "cvpm_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp replaces the six X's in place, so it needs a writable copy ending in NUL. O_CLOEXEC
    // keeps the descriptor from passing to programs started later.
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return temp_file(fd, std::string(name.data()));
}

temp_file::temp_file(temp_file&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})), error_(other.error_) {}

temp_file& temp_file::operator=(temp_file&& other) noexcept {
    if (this != &other) {
        discard();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::exchange(other.path_, {});
        error_ = other.error_;
    }
    return *this;
}

temp_file::~temp_file() { discard(); }

void temp_file::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

bool temp_file::write_all(std::string_view data) noexcept { return note(futil::write_all(fd_, data)); }

bool temp_file::sync() noexcept { return note(fd_ >= 0 && ::fsync(fd_) == 0); }

bool temp_file::close() noexcept {
    if (fd_ < 0) return false;
    // The descriptor is set to -1 before close returns, so discard never closes it a second time,
    // whatever close reported.
    const int rc = ::close(std::exchange(fd_, -1));
    return note(rc == 0);
}

bool temp_file::note(bool ok) noexcept {
    if (!ok && error_ == 0) error_ = errno;
    return ok;
}

std::string temp_file::write_failure() const { return futil::write_failure_text(path_, error_); }

// Callable only on an rvalue. Afterwards the destructor still closes the descriptor but no longer
// unlinks the file.
std::string temp_file::keep() && { return std::exchange(path_, {}); }

}  // namespace networking
