#pragma once
// The one owner of a file descriptor, and the one loop that writes a buffer
// whole. Everything that opens a descriptor holds it in a unique_fd, so no
// path through the code can forget to close it.
#include <unistd.h>

#include <cstddef>
#include <string_view>
#include <utility>

namespace futil {

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now and reports whether the close succeeded: a deferred write
    // error can surface here, and a file whose close failed is not trusted.
    bool close_checked() {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Writes all of data, retrying after signals and short writes. False on any
// write error.
bool write_all(int fd, std::string_view data);

}  // namespace futil
