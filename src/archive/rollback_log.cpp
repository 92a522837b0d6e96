/*
 * Records every change an extraction makes below root_fd_ so that it can be undone: the folders it
 * made, the entries it created, and the old entries it moved aside into a displaced folder. That
 * folder's manifest gets a line for each move, synced before the move takes place. rollback undoes
 * the steps newest first and runs from the destructor unless commit or rollback has already run.
 * commit instead deletes the set-aside copies. Both end by removing the manifest and the displaced
 * folder.
 */
#include "archive/rollback_log.h"

#include "archive/entry_paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>

namespace m_unzip::detail {

const char* const displaced_manifest = "set-aside.lst";

namespace {

bool fail(std::string* why, const std::string& path, const std::string& what) {
    if (why) *why = "'" + printable_name(path) + "': " + what;
    return false;
}

}  // namespace

std::string random_suffix() {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s;
    // sizeof(alphabet) - 1 leaves out the terminating NUL, so each character is one of the 36
    // letters and digits.
    for (std::size_t i = 0; i < displaced_suffix_length; ++i) s += alphabet[rd() % (sizeof(alphabet) - 1)];
    return s;
}

rollback_log::~rollback_log() {
    if (!finished_) rollback();
}

// Example: "a/b/c" with include_last false makes "a" and "a/b"; with true it also makes "a/b/c".
// Only folders that mkdirat actually created are logged, and an existing one must be a real
// folder, never a link to one.
bool rollback_log::make_folders(const std::string& path, bool include_last, std::string* why) {
    for (std::size_t from = 0;;) {
        const std::size_t slash = path.find('/', from);
        const bool last = slash == std::string::npos;
        if (last && !include_last) return true;
        const std::string folder = last ? path : path.substr(0, slash);
        // On the last part, npos + 1 wraps to 0, but the loop returns before from is used again.
        from = slash + 1;
        if (mkdirat(root_fd_, folder.c_str(), 0755) == 0) {
            steps_.push_back({step_kind::created_folder, folder, {}});
        } else {
            if (errno != EEXIST) return fail(why, folder, std::strerror(errno));
            struct stat st {};
            if (fstatat(root_fd_, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
                return fail(why, folder, "not a folder");
        }
        if (last) return true;
    }
}

bool rollback_log::clear_slot(const std::string& path, std::string* why) {
    struct stat st {};
    if (fstatat(root_fd_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return fail(why, path, std::strerror(errno));
        // Nothing stands there, so the step only marks the path for unlinking on rollback.
        steps_.push_back({step_kind::created_entry, path, {}});
        return true;
    }
    if (S_ISDIR(st.st_mode)) return fail(why, path, "a folder stands there");
    if (!open_displaced_folder(why)) return false;
    // Set-aside copies are named 0, 1, 2 and so on, which can never clash within the folder.
    const std::string displaced_as = std::to_string(next_displaced_++);
    // The manifest line is on disk before the rename, so a move that happened is always on record.
    if (!note_displaced(displaced_as, path, why)) return false;
    if (renameat(root_fd_, path.c_str(), displaced_fd_.get(), displaced_as.c_str()) != 0)
        return fail(why, path, std::string("cannot set the old copy aside: ") + std::strerror(errno));
    steps_.push_back({step_kind::replaced_entry, path, displaced_as});
    return true;
}

void rollback_log::note_created(const std::string& path) { steps_.push_back({step_kind::created_entry, path, {}}); }

bool rollback_log::is_reserved(const std::string& path) const {
    // False until the displaced folder has been made.
    return !displaced_name_.empty() && is_within(path, displaced_name_);
}

bool rollback_log::open_displaced_folder(std::string* why) {
    if (displaced_fd_) return true;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A name the journal recorded must be the one used: recovery reads
        // no other.
        const std::string name = wanted_name_.empty() ? std::string(displaced_prefix) + random_suffix() : wanted_name_;
        if (mkdirat(root_fd_, name.c_str(), 0700) != 0) {
            // Only a random name is retried on a clash; a wanted name is used as given or not at
            // all.
            if (errno == EEXIST && wanted_name_.empty()) continue;
            return fail(why, name, std::strerror(errno));
        }
        displaced_name_ = name;
        displaced_fd_ = unique_fd(openat(root_fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!displaced_fd_) return fail(why, name, std::strerror(errno));
        // O_EXCL requires a fresh manifest, so two logs can never append to the same file.
        manifest_fd_ = unique_fd(openat(displaced_fd_.get(), displaced_manifest, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
        // The folder and its manifest must survive a power cut before the
        // first file is moved into them.
        if (!manifest_fd_ || fsync(manifest_fd_.get()) != 0 || fsync(displaced_fd_.get()) != 0 || fsync(root_fd_) != 0)
            return fail(why, name, std::strerror(errno));
        return true;
    }
    return fail(why, ".cvpm-unzip-*", "no free name");
}

bool rollback_log::note_displaced(const std::string& displaced_as, const std::string& path, std::string* why) {
    // One line per move: the set-aside name, a space, then the original path.
    const std::string line = displaced_as + " " + path + "\n";
    if (!futil::write_all(manifest_fd_.get(), line) || fdatasync(manifest_fd_.get()) != 0)
        return fail(why, path, std::string("cannot record the old copy: ") + std::strerror(errno));
    return true;
}

void rollback_log::remove_displaced_folder() {
    if (displaced_name_.empty()) return;
    manifest_fd_ = unique_fd();
    unlinkat(displaced_fd_.get(), displaced_manifest, 0);
    displaced_fd_ = unique_fd();
    // Removing the folder fails and leaves it in place while any set-aside copy remains inside;
    // the result is ignored.
    unlinkat(root_fd_, displaced_name_.c_str(), AT_REMOVEDIR);
    displaced_name_.clear();
}

// Best effort: a step that cannot be undone is skipped so that the others
// still are.
void rollback_log::rollback() {
    // Set first, so that the destructor does not undo the steps a second time.
    finished_ = true;
    // Newest first, so that an entry is removed before the folder made for it: created "a" then
    // "a/f" unlinks "a/f" and then removes "a".
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
        switch (it->kind) {
            case step_kind::created_entry: unlinkat(root_fd_, it->path.c_str(), 0); break;
            case step_kind::created_folder: unlinkat(root_fd_, it->path.c_str(), AT_REMOVEDIR); break;
            case step_kind::replaced_entry:
                renameat(displaced_fd_.get(), it->displaced_as.c_str(), root_fd_, it->path.c_str());
                break;
        }
    }
    steps_.clear();
    remove_displaced_folder();
}

void rollback_log::commit() {
    finished_ = true;
    for (const auto& s : steps_)
        if (s.kind == step_kind::replaced_entry) unlinkat(displaced_fd_.get(), s.displaced_as.c_str(), 0);
    steps_.clear();
    remove_displaced_folder();
}

}  // namespace m_unzip::detail
