#include "archive/staged_unzip.h"

#include "archive/archive_handles.h"
#include "archive/entry_paths.h"
#include "archive/entry_plan.h"
#include "archive/package_root.h"
#include "archive/rollback_log.h"
#include "archive/zip_layout.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace m_unzip {

using namespace detail;
namespace fs = std::filesystem;

namespace {

entry_kind kind_of(const staged_entry& e) {
    return e.folder ? entry_kind::directory : e.link ? entry_kind::symlink : entry_kind::file;
}

std::string staged_name(std::size_t k) { return std::to_string(k); }

constexpr const char* staged_entries_list = "entries.lst";

std::optional<staged_archive> run_stage(const std::string& archive_path, const std::string& staging_dir,
                                        const std::string& package_dir, const std::string& protected_dir,
                                        const unzip_limits& limits, std::string* why) {
    const unique_fd fd = open_archive_file(archive_path);
    if (!fd) return none(why, "cannot open the archive");
    if (!check_zip_layout(fd.get(), why)) return std::nullopt;
    const auto root = open_package_root(package_dir, protected_dir, why);
    if (!root) return std::nullopt;
    const plan_rules rules = rules_for(*root, limits.max_total_bytes);

    std::string folder = staging_dir;
    if (folder.empty() || folder.back() != '/') folder += '/';
    if (::mkdir(folder.c_str(), 0700) != 0)
        return none(why, "cannot create the staging folder " + folder + ": " + std::strerror(errno));
    staged_archive staged(archive_path, folder, {});  // removes the folder on failure
    // The folder just made, and no link put in its place since.
    const unique_fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_fd) return none(why, "cannot open the staging folder " + folder);
    // One pass: the folder is private, so an archive refused half-way only
    // leaves in it what goes with it. Entry k is written there as k; a large
    // file's writeback starts as it is done, for the installation's one flush.
    std::string shown = folder;
    shown.pop_back();  // the final "/"
    const auto plan = plan_and_write_entries(
        fd.get(), rules,
        [&](std::size_t i, entry_slot& slot) {
            slot = {folder_fd.get(), staged_name(i), shown};
            return true;
        },
        /*start_writeback=*/true, why);
    if (!plan) return std::nullopt;
    std::vector<staged_entry> entries;
    for (const auto& e : *plan)
        entries.push_back({e.path, e.kind == entry_kind::directory, e.kind == entry_kind::symlink});
    staged.set_entries(std::move(entries));
    std::string listed;
    for (const auto& path : staged.paths()) listed += path + "\n";
    // Unflushed like the staged entries: a record lost to a power cut only
    // means that recovery leaves the paths it cannot vouch for in place.
    if (!futil::write_new_file(folder + staged_entries_list, listed, 0600))
        return none(why, "cannot write in the staging folder " + folder);
    return staged;
}

// The staged entries as an extraction plan, held again to the rules of this
// package folder: placing may be asked for another folder than staging was.
std::optional<std::vector<planned_entry>> plan_of(const staged_archive& staged, const plan_rules& rules,
                                                  std::string* why) {
    std::vector<planned_entry> plan;
    for (const auto& e : staged.entries()) {
        if (e.path.size() > rules.max_path_length) return none(why, "'" + printable_name(e.path) + "': path too long");
        if (rules.protected_path && (is_within(e.path, *rules.protected_path) ||
                                     (!e.folder && is_within(*rules.protected_path, e.path))))
            return none(why, "'" + printable_name(e.path) + "': inside the client's data folder");
        plan.push_back({e.path, kind_of(e), {}, 0});
    }
    return plan;
}

enum class placed { done, failed, other_file_system };

// What the staging folder holds, by entry number: the type readdir gives
// (DT_UNKNOWN where the file system does not say), or -1 for nothing. One
// read of the folder instead of a stat for every entry.
std::vector<int> staged_types(int staging_fd, std::size_t count) {
    std::vector<int> types(count, -1);
    const int copy = ::fcntl(staging_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::vector<int>(count, DT_UNKNOWN);
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return std::vector<int>(count, DT_UNKNOWN);
    }
    ::rewinddir(dir);
    while (const dirent* d = ::readdir(dir)) {
        std::size_t k = 0;
        const char* end = d->d_name + std::strlen(d->d_name);
        const auto [at, ec] = std::from_chars(d->d_name, end, k);
        if (ec == std::errc{} && at == end && k < count && staged_name(k) == d->d_name) types[k] = d->d_type;
    }
    ::closedir(dir);
    return types;
}

bool staged_as_planned(int staging_fd, int type, const planned_entry& e, const std::string& name) {
    if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(staging_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    return type == (e.kind == entry_kind::symlink ? DT_LNK : DT_REG);
}

// Moves a staged entry to its slot, which clear_slot has just emptied: should
// anything have appeared there since, the move fails rather than replace it
// unrecorded. File systems without RENAME_NOREPLACE get a plain rename.
int move_into(int staging_fd, const std::string& name, const entry_slot& slot) {
    if (::renameat2(staging_fd, name.c_str(), slot.folder_fd, slot.name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return -1;
    return ::renameat(staging_fd, name.c_str(), slot.folder_fd, slot.name.c_str());
}

placed move_entries(const package_root& root, int staging_fd,
                    const std::vector<planned_entry>& plan, const std::string& list_path,
                    const unzip_limits& limits, std::string* why) {
    rollback_log log(root.fd.get(), limits.displaced_folder);  // undoes every move unless committed
    entry_folders folders(root, log);
    const std::vector<int> types = staged_types(staging_fd, plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const planned_entry& e = plan[i];
        if (log.is_reserved(e.path)) return fail(why, "'" + printable_name(e.path) + "': reserved name"), placed::failed;
        if (e.kind == entry_kind::directory) {
            if (!e.path.empty() && !folders.make(e.path, why)) return placed::failed;
            continue;
        }
        // The staging folder is private, but what is moved must still be what
        // the archive held.
        const std::string name = staged_name(i);
        if (!staged_as_planned(staging_fd, types[i], e, name))
            return fail(why, "'" + printable_name(e.path) + "': missing from the staging folder"), placed::failed;
        entry_slot slot;
        if (!folders.slot_for(e.path, slot, why)) return placed::failed;
        // Most slots are empty: a move that refuses to replace anything needs
        // no look first. Only when something stands there (or the file system
        // cannot refuse) is it displaced, recorded, before the move.
        if (::renameat2(staging_fd, name.c_str(), slot.folder_fd, slot.name.c_str(), RENAME_NOREPLACE) == 0) {
            log.note_created(e.path);
            continue;
        }
        if (errno == EXDEV) return placed::other_file_system;
        if (errno != EEXIST && errno != EINVAL)
            return fail(why, "'" + printable_name(e.path) + "': " + std::strerror(errno)), placed::failed;
        if (!log.clear_slot(e.path, why)) return placed::failed;
        if (move_into(staging_fd, name, slot) != 0) {
            if (errno == EXDEV) return placed::other_file_system;
            return fail(why, "'" + printable_name(e.path) + "': " + std::strerror(errno)), placed::failed;
        }
    }
    return finish_extraction(root, plan, list_path, limits.durability, log, why) ? placed::done : placed::failed;
}

int run_place(const staged_archive& staged, const std::string& package_dir, const std::string& list_path,
              const std::string& protected_dir, const unzip_limits& limits, std::string* why) {
    const auto root = open_package_root(package_dir, protected_dir, why);
    if (!root) return 0;
    const unique_fd staging_fd(::open(staged.folder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging_fd) return fail(why, "cannot open the staging folder " + staged.folder()), 0;
    struct stat staging_st {}, root_st {};
    const bool same_device = ::fstat(staging_fd.get(), &staging_st) == 0 && ::fstat(root->fd.get(), &root_st) == 0 &&
                             staging_st.st_dev == root_st.st_dev;

    if (same_device) {
        const auto plan = plan_of(staged, rules_for(*root, limits.max_total_bytes), why);
        if (!plan || !check_against_disk(root->fd.get(), *plan, why)) return 0;
        const placed result = move_entries(*root, staging_fd.get(), *plan, list_path, limits, why);
        if (result != placed::other_file_system) return result == placed::done ? 1 : 0;
    }
    // Renames cannot cross file systems (a data folder mounted apart): the
    // archive, still at hand, is extracted as it would be without staging.
    return unzip(staged.archive_path(), package_dir, list_path, protected_dir, limits, why);
}

}  // namespace

staged_archive::~staged_archive() {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
}

staged_archive::staged_archive(staged_archive&& other) noexcept
    : archive_path_(std::move(other.archive_path_)),
      folder_(std::exchange(other.folder_, {})),
      entries_(std::move(other.entries_)) {}

staged_archive& staged_archive::operator=(staged_archive&& other) noexcept {
    if (this != &other) {
        std::error_code ec;
        if (!folder_.empty()) fs::remove_all(folder_, ec);
        archive_path_ = std::move(other.archive_path_);
        folder_ = std::exchange(other.folder_, {});
        entries_ = std::move(other.entries_);
    }
    return *this;
}

std::vector<std::string> staged_archive::paths() const {
    std::vector<std::string> out;
    for (const auto& e : entries_)
        if (!e.folder) out.push_back(e.path);
    return out;
}

std::optional<std::vector<std::string>> staged_paths_of(const std::string& staging_dir) {
    const unique_fd folder(::open(staging_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return std::nullopt;
    const unique_fd list(::openat(folder.get(), staged_entries_list, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!list || ::fstat(list.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(list.get(), buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> paths;
    for (std::size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        paths.push_back(text.substr(from, end - from));
    return paths;
}

std::optional<staged_archive> stage(const std::string& archive_path, const std::string& staging_dir,
                                    const std::string& package_dir, const std::string& protected_dir,
                                    const unzip_limits& limits, std::string* why) {
    try {
        const scoped_utf8_names utf8;
        return run_stage(archive_path, staging_dir, package_dir, protected_dir, limits, why);
    } catch (const std::exception& e) {
        return none(why, e.what());
    }
}

int place(const staged_archive& staged, const std::string& package_dir, const std::string& list_path,
          const std::string& protected_dir, const unzip_limits& limits, std::string* why) {
    try {
        return run_place(staged, package_dir, list_path, protected_dir, limits, why);
    } catch (const std::exception& e) {
        return fail(why, e.what()), 0;
    }
}

}  // namespace m_unzip
