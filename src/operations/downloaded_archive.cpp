/*
 * Deletes the owned archive file when destroyed, discarded or move-assigned over; an emptied path,
 * as after a move, makes deletion do nothing.
 */
#include "operations/downloaded_archive.h"

#include <unistd.h>

namespace package_installer {

downloaded_archive::~downloaded_archive() { discard(); }

void downloaded_archive::discard() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

downloaded_archive& downloaded_archive::operator=(downloaded_archive&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::exchange(other.path_, {});
        sha256_ = std::exchange(other.sha256_, {});
    }
    return *this;
}

}  // namespace package_installer
