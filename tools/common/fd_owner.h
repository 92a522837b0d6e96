#pragma once
// The tools' one owner of a file descriptor (they share no code with the
// client, whose owner is futil::unique_fd).
#include <unistd.h>

namespace tools {

struct fd_owner {
    int fd = -1;
    explicit fd_owner(int f) : fd(f) {}
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
    ~fd_owner() {
        if (fd >= 0) ::close(fd);
    }
    // Gives the descriptor away; it is no longer closed here.
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

}  // namespace tools
