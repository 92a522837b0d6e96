// After a crash: the files that an interrupted extraction had displaced (see
// rollback_log.h), put back (the installation is undone) or dropped (it was
// finished).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/archive_handles.h"
#include "archive/entry_paths.h"
#include "archive/rollback_log.h"
#include "archive/unzip.h"

namespace m_unzip {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// The folder that holds path (relative, normalized), opened one component at
// a time without following links and created where missing.
unique_fd open_parent(int root_fd, const std::string& path) {
    // Starts from a duplicate so that the loop can replace dir with each folder in turn without
    // closing the caller's root_fd.
    unique_fd dir(::dup(root_fd));
    std::size_t from = 0;
    for (std::size_t slash; dir && (slash = path.find('/', from)) != std::string::npos; from = slash + 1) {
        const std::string part = path.substr(from, slash - from);
        ::mkdirat(dir.get(), part.c_str(), 0755);
        dir = unique_fd(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    // Empty when a component could not be opened; for "a/b/c" this is the folder "a/b".
    return dir;
}

std::string last_component(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Each line is "<name in the displaced folder> <original path>", split at the first blank so the
// path itself may hold blanks; malformed lines are skipped.
void put_back_listed(int root_fd, int folder_fd, const std::string& manifest,
                     const std::optional<std::string>& protected_rel) {
    std::ifstream in(manifest);
    std::string line;
    while (std::getline(in, line)) {
        const auto blank = line.find(' ');
        if (blank == std::string::npos) continue;
        const std::string displaced_as = line.substr(0, blank);
        const std::string listed = line.substr(blank + 1);
        // The manifest is a file in the user's folder like any other: it names
        // nothing outside the package folder or inside the client's data.
        const auto path = normalize_entry_name(listed, nullptr);
        // The listed path must already be normalized and not empty, and the displaced name must
        // have no '/', so it names a direct child of folder_fd.
        if (!path || path->empty() || *path != listed || displaced_as.find('/') != std::string::npos) continue;
        if (protected_rel && is_within(*path, *protected_rel)) continue;
        struct stat st {};
        // A displaced file that is gone is skipped.
        if (::fstatat(folder_fd, displaced_as.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const unique_fd parent = open_parent(root_fd, *path);
        if (!parent) continue;
        const std::string name = last_component(*path);
        // A file or link now at the original place is removed first. A folder there is left alone,
        // and the displaced file then goes away with its folder in recover_displaced.
        if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            ::unlinkat(parent.get(), name.c_str(), 0);
        }
        ::renameat(folder_fd, displaced_as.c_str(), parent.get(), name.c_str());
    }
}

// weakly_canonical lets a protected folder that does not exist yet still resolve. A protected
// folder outside the package root gives nothing, so nothing is protected.
std::optional<std::string> protected_relative(const fs::path& root, const std::string& protected_dir) {
    if (protected_dir.empty()) return std::nullopt;
    std::error_code ec;
    const auto rel = fs::weakly_canonical(protected_dir, ec).lexically_relative(root).generic_string();
    if (ec || rel.empty() || rel.starts_with("..")) return std::nullopt;
    return normalize_entry_name(rel, nullptr);
}

}  // namespace

std::string new_displaced_folder_name() { return std::string(displaced_prefix) + random_suffix(); }

bool is_displaced_folder_name(const std::string& name) {
    // Only the prefix followed by exactly displaced_suffix_length lowercase letters or digits
    // matches.
    if (name.size() != displaced_prefix.size() + displaced_suffix_length || !name.starts_with(displaced_prefix))
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(displaced_prefix.size()), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

void recover_displaced(const std::string& package_dir, const std::string& protected_dir, bool restore,
                       const std::vector<std::string>& folders) {
    std::error_code ec;
    const fs::path root = fs::canonical(package_dir, ec);
    if (ec) return;
    const unique_fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root_fd) return;
    const auto protected_rel = protected_relative(root, protected_dir);
    // Names from the caller that do not match the displaced pattern are ignored, so no other
    // folder is removed.
    for (const auto& name : folders) {
        if (!is_displaced_folder_name(name)) continue;
        // Opened without following a link: only a real folder of ours.
        const unique_fd folder(::openat(root_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) continue;
        if (restore) put_back_listed(root_fd.get(), folder.get(), (root / name / displaced_manifest).string(),
                                     protected_rel);
        // A removal error is ignored, and the next folder is still handled.
        fs::remove_all(root / name, ec);
    }
    ::fsync(root_fd.get());
}

}  // namespace m_unzip
