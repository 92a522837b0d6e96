/*
 * Checks an archive's headers before anything is written. plan_entry turns one libarchive header
 * into a planned_entry (kind, normalized path, link target, declared size) or refuses it.
 * plan_entries runs it over every header while summing declared sizes against the limit.
 * check_entry_set then compares the planned paths with each other, and check_against_disk compares
 * them with what already lies below root_fd, using fstatat without following links. Each check
 * stops at the first bad entry and leaves the reason in *why when why is non-null.
 */
#include "archive/entry_plan.h"

#include "archive/entry_paths.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>

namespace m_unzip::detail {

namespace {

// Returns nullopt so that a function returning an optional can end with return refuse(...); with a
// null why, only the empty result tells of the refusal.
std::nullopt_t refuse(std::string* why, const std::string& name, const std::string& reason) {
    if (why) *why = "entry '" + printable_name(name) + "': " + reason;
    return std::nullopt;
}

// The same message as refuse, for the checks that answer with a bool.
bool reject(std::string* why, const std::string& name, const std::string& reason) {
    refuse(why, name, reason);
    return false;
}

// Every proper ancestor of a normalized path, shortest first.
std::vector<std::string> ancestors(const std::string& path) {
    // Example: "a/b/c" gives "a" then "a/b"; a path without a slash gives an empty list.
    std::vector<std::string> out;
    for (std::size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1))
        out.push_back(path.substr(0, i));
    return out;
}

}  // namespace

std::optional<planned_entry> plan_entry(archive_entry* entry, const plan_rules& rules, std::string* why) {
    const char* raw = libarchive::entry_pathname(entry);
    // No name could be read, so the message names an empty entry.
    if (!raw) return refuse(why, "", "name cannot be read");
    const std::string name = raw;
    // Zip cannot carry hard links, so one here means a reader we do not expect.
    if (libarchive::entry_hardlink(entry)) return refuse(why, name, "hard link");

    planned_entry plan;
    // Only regular files, folders and symlinks get a kind; any other type ends the plan here.
    switch (libarchive::entry_filetype(entry)) {
        case AE_IFREG: plan.kind = entry_kind::file; break;
        case AE_IFDIR: plan.kind = entry_kind::directory; break;
        case AE_IFLNK: plan.kind = entry_kind::symlink; break;
        default: return refuse(why, name, "device, pipe or socket");
    }

    std::string reason;
    auto path = normalize_entry_name(name, &reason);
    if (!path) return refuse(why, name, reason);
    // An empty normalized path is kept only for a folder entry; both set checks skip empty paths.
    if (path->empty() && plan.kind != entry_kind::directory) return refuse(why, name, "no file name");
    if (path->size() > rules.max_path_length) return refuse(why, name, "path too long");
    plan.path = std::move(*path);
    // Checked on the normalized path, so any spelling that normalizes to a reserved name is caught
    // as well.
    if (is_reserved_name(plan.path)) return refuse(why, name, "a name the client reserves for itself");

    if (rules.protected_path) {
        const std::string& guarded = *rules.protected_path;
        if (is_within(plan.path, guarded)) return refuse(why, name, "inside the client's data folder");
        // Guarded "data/keep" with a file entry "data" is refused, since writing it would put a
        // file where the guarded folder's parent stands; a folder entry "data" is let through.
        if (plan.kind != entry_kind::directory && is_within(guarded, plan.path))
            return refuse(why, name, "would replace the client's data folder");
    }

    if (plan.kind == entry_kind::symlink) {
        const char* target = libarchive::entry_symlink(entry);
        if (!target) return refuse(why, name, "link target cannot be read");
        // Where the link would point is worked out from the link's own path, so a relative target
        // is judged from the folder it sits in.
        const auto lands = resolve_link_target(plan.path, target, &reason);
        if (!lands) return refuse(why, name, reason);
        if (rules.protected_path && is_within(*lands, *rules.protected_path))
            return refuse(why, name, "link into the client's data folder");
        // The normalized target is stored, and it is this value that the second pass compares
        // through operator==.
        plan.link_target = normalized_link_target(target);
    }
    // declared_size stays 0 for folders, links and files with an unset or zero size, so these add
    // nothing to the total.
    if (plan.kind == entry_kind::file && libarchive::entry_size_is_set(entry) && libarchive::entry_size(entry) > 0)
        plan.declared_size = static_cast<std::uint64_t>(libarchive::entry_size(entry));
    return plan;
}

std::optional<std::vector<planned_entry>> plan_entries(archive* reader, const plan_rules& rules,
                                                       std::string* why) {
    std::vector<planned_entry> plan;
    std::uint64_t total = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = libarchive::read_next_header(reader, &entry);
        if (r == ARCHIVE_EOF) break;
        // A warning here means a damaged or inconsistent header (sizes or CRCs
        // that disagree between the two copies zip keeps, a name that cannot
        // be converted): not something to install from.
        if (r != ARCHIVE_OK) {
            // Falls back to "unreadable header" when libarchive gives no error text.
            if (why) *why = std::string("damaged archive: ") + (libarchive::error_string(reader) ? libarchive::error_string(reader) : "unreadable header");
            return std::nullopt;
        }
        // plan_entry has already written the reason into why.
        auto entry_plan = plan_entry(entry, rules, why);
        if (!entry_plan) return std::nullopt;
        total += entry_plan->declared_size;
        // Checking the entry's own size as well as the sum keeps one huge declared size from
        // wrapping total round to a small value: total is at most the limit before each addition,
        // so it can only wrap when that size alone exceeds the limit.
        if (entry_plan->declared_size > rules.max_total_bytes || total > rules.max_total_bytes) {
            if (why) *why = "archive expands beyond the size limit";
            return std::nullopt;
        }
        plan.push_back(std::move(*entry_plan));
    }
    return plan;
}

bool check_entry_set(const std::vector<planned_entry>& entries, std::string* why) {
    // Maps each path to the kind of its first entry.
    std::map<std::string, entry_kind> seen;
    for (const auto& e : entries) {
        if (e.path.empty()) continue;
        const auto [it, fresh] = seen.emplace(e.path, e.kind);
        // A repeated name passes only when both entries are folders: "a" twice as a folder is
        // fine, while "a" as a file and as a folder is refused.
        if (!fresh && (it->second != entry_kind::directory || e.kind != entry_kind::directory))
            return reject(why, e.path, "appears twice in the archive");
    }
    // Runs after seen holds every path, so a file "a" that comes after "a/b" is still caught.
    for (const auto& e : entries) {
        for (const auto& up : ancestors(e.path)) {
            const auto it = seen.find(up);
            // An ancestor with no entry of its own is an implied folder and passes.
            if (it != seen.end() && it->second != entry_kind::directory)
                return reject(why, e.path, "lies below a file or link of the archive");
        }
    }
    return true;
}

bool check_against_disk(int root_fd, const std::vector<planned_entry>& entries, std::string* why) {
    // Each folder is looked at once, however many entries lie below it: one
    // found missing holds nothing yet, so what lies below it needs no look.
    std::set<std::string> known_folders, missing_folders;
    for (const auto& e : entries) {
        if (e.path.empty()) continue;
        bool missing = false;
        for (const auto& up : ancestors(e.path)) {
            if (known_folders.count(up)) continue;
            if (missing_folders.count(up)) {
                missing = true;
                break;
            }
            struct stat st {};
            // AT_SYMLINK_NOFOLLOW makes a link standing where a folder should be show up as a
            // link, not as its target.
            if (fstatat(root_fd, up.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) {
                    missing_folders.insert(up);
                    missing = true;
                    break;
                }
                return reject(why, e.path, "cannot inspect the folder on disk");
            }
            if (S_ISLNK(st.st_mode)) return reject(why, e.path, "goes through a link on disk");
            if (!S_ISDIR(st.st_mode)) return reject(why, e.path, "a file on disk stands where a folder is needed");
            known_folders.insert(up);
        }
        // A missing ancestor means the entry itself cannot exist yet, so there is nothing to
        // compare it with.
        if (missing) continue;

        struct stat st {};
        if (fstatat(root_fd, e.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return reject(why, e.path, "cannot inspect the path on disk");
        }
        // An existing file or link where a file or link goes passes this check.
        if (e.kind == entry_kind::directory && !S_ISDIR(st.st_mode))
            return reject(why, e.path, "a file or link on disk stands where a folder is needed");
        if (e.kind != entry_kind::directory && S_ISDIR(st.st_mode))
            return reject(why, e.path, "would replace a folder on disk");
    }
    return true;
}

}  // namespace m_unzip::detail
