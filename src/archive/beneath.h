#pragma once
// Paths below the package folder, resolved from its descriptor without
// following any link, on the way or at the end, and never climbing above it.
//
// Where the kernel has openat2 (Linux 5.6), a whole path is resolved in one
// call with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS.
// Where it has not, or a seccomp filter refuses the call (ENOSYS, EPERM),
// the path is walked one component at a time, each opened with O_NOFOLLOW
// relative to the one before: the same answer in more calls. The first
// refusal switches the process to the walk. Tests force the walk to run the
// same cases both ways (force_component_walk in unzip.h). Private to
// src/archive.
#include <string>
#include <sys/types.h>
#include <unordered_map>

#include "config/unique_fd.h"

namespace m_unzip::detail {

using futil::unique_fd;

// True while paths are resolved by openat2: not forced off, and not yet
// refused by the kernel.
bool resolving_in_one_call();

// Opens path (relative, "/"-separated, normalized, not empty) below
// folder_fd with flags (O_NOFOLLOW is implied for the last component) and
// mode. An empty owner, with errno set, when a component is a link (ELOOP or
// ENOTDIR), missing, or the path would leave the folder.
unique_fd open_beneath(int folder_fd, const std::string& path, int flags, mode_t mode = 0);

// The folders of one extraction or placement below a root folder, each
// opened once (O_PATH, enough for the *at calls) however many entries it
// receives, so that an entry is created or renamed by name in its folder and
// no path is resolved again for every file.
class folder_fds {
public:
    explicit folder_fds(int root_fd) : root_fd_(root_fd) {}
    folder_fds(const folder_fds&) = delete;
    folder_fds& operator=(const folder_fds&) = delete;

    // The descriptor of folder (normalized, relative; "" is the root), or -1
    // with errno set when it cannot be opened below the root without
    // following a link. Valid until the next call.
    int get(const std::string& folder);

private:
    int root_fd_;
    std::unordered_map<std::string, unique_fd> open_;
};

// The folder part of a normalized path ("" at the top) and its last name.
std::string folder_of(const std::string& path);
std::string name_of(const std::string& path);

}  // namespace m_unzip::detail
