// Durability is per plan, not per file: the plan itself was flushed before
// any installed file was touched; the extractions are flushed together by one
// flush of the file system before the registry names them; the registry is
// then written once for the whole closure.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "archive/staged_unzip.h"
#include "archive/unzip.h"
#include "config/config.h"
#include "config/futil.h"
#include "config/sha256.h"
#include "operations/old_copy.h"
#include "operations/plan_settle.h"
#include "packages/confined_path.h"
#include "packages/local_database.h"

namespace journal {

namespace {

bool flush_package_directory() { return futil::sync_filesystem_of(config::get_base_directory() + "."); }

// True when path names a file directly inside the private downloads folder.
bool in_downloads(const std::string& path) {
    const auto folder = config::get_downloads_directory();
    if (!folder || path.size() <= folder->size() || path.compare(0, folder->size(), *folder) != 0) return false;
    return path.find('/', folder->size()) == std::string::npos;
}

// The entry's archive when it can be trusted to finish the plan: still in the
// private folder and exactly the bytes that were downloaded.
bool archive_intact(const plan_entry& e) {
    if (e.archive.empty() || e.archive_sha256.empty() || !in_downloads(e.archive)) return false;
    const auto digest = config::sha256_of_file(e.archive);
    return digest && *digest == e.archive_sha256 && m_unzip::verify_zip(e.archive);
}

// True when path names a folder directly inside the private staging folder.
bool in_staging(const std::string& path) {
    const auto folder = config::get_staging_directory();
    std::string p = path;
    if (!p.empty() && p.back() == '/') p.pop_back();
    if (!folder || p.size() <= folder->size() || p.compare(0, folder->size(), *folder) != 0) return false;
    return p.find('/', folder->size()) == std::string::npos;
}

// What placing the entry's archive creates, from a record other than the
// journal: the archive itself when intact, else the list in its staging
// folder. Nothing when neither is left.
std::optional<std::vector<std::string>> staged_paths(const plan_entry& e) {
    if (archive_intact(e)) return m_unzip::list_entries(e.archive);
    if (!e.staging.empty() && in_staging(e.staging)) return m_unzip::staged_paths_of(e.staging);
    return std::nullopt;
}

bool on_disk(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Moves the user's files at the entry's kept paths out of the way, unless
// that is done already (a crash after it). False when one could not be moved.
bool keep_user_files(const plan_entry& e) {
    const auto root = local_database::canonical_package_root();
    for (const auto& rel : e.kept) {
        const auto from = local_database::confined_package_file((root / rel).string(), root);
        if (!from) continue;
        const std::string kept = from->string() + std::string(m_unzip::kept_file_suffix);
        if (on_disk(kept)) continue;  // then what stands at rel is the plan's
        if (std::rename(from->c_str(), kept.c_str()) != 0) return false;
    }
    return true;
}

// The kept files back where they were, over whatever the plan put there.
void restore_user_files(const plan_entry& e) {
    const auto root = local_database::canonical_package_root();
    for (const auto& rel : e.kept) {
        const auto kept = local_database::confined_package_file((root / kept_name(rel)).string(), root);
        if (!kept) continue;
        std::string to = kept->string();
        to.resize(to.size() - m_unzip::kept_file_suffix.size());
        struct stat st {};
        if (::lstat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        std::rename(kept->c_str(), to.c_str());
    }
}

bool has_old_copies(const plan& p) {
    return std::any_of(p.packages.begin(), p.packages.end(), [](const plan_entry& e) { return e.old_entry.has_value(); });
}

// The registry as it was before the plan: old entries back, new ones gone.
// False when it could not be written.
bool restore_registry(const plan& p) {
    auto installed = local_database::load_installed();
    bool changed = false;
    for (const auto& e : p.packages) {
        for (auto& x : installed) {
            if (x.id != e.entry.id) continue;
            if (!e.old_entry) {
                x.id = -1;
                changed = true;
            } else if (x.version != e.old_entry->version || x.date != e.old_entry->date) {
                x.date = e.old_entry->date;
                x.version = e.old_entry->version;
                changed = true;
            }
        }
    }
    return !changed || local_database::save_installed(installed);
}

}  // namespace

bool keep_user_files(const plan& p) {
    return std::all_of(p.packages.begin(), p.packages.end(), [](const plan_entry& e) { return keep_user_files(e); });
}

bool plan_checks(const plan& p) {
    if (p.packages.empty()) return false;
    std::set<std::int32_t> ids;
    for (const auto& e : p.packages) {
        if (e.entry.id < 0 || !ids.insert(e.entry.id).second) return false;
        if (e.old_entry ? e.old_entry->id != e.entry.id || e.backup != backup_folder(e.entry.id) : !e.backup.empty())
            return false;
        if (!e.displaced_folder.empty() && !m_unzip::is_displaced_folder_name(e.displaced_folder)) return false;
        const std::set<std::string> created(e.created.begin(), e.created.end());
        for (const auto& rel : e.created)
            if (!m_unzip::is_plain_entry_path(rel) || rel == "data" || rel.starts_with("data/")) return false;
        for (const auto& rel : e.kept)
            if (!created.count(rel)) return false;
        if (const auto staged = staged_paths(e)) {
            const std::set<std::string> named(staged->begin(), staged->end());
            for (const auto& rel : e.created)
                if (!named.count(rel)) return false;
        }
    }
    return true;
}

std::vector<std::string> vouched_created(const plan_entry& e) {
    const auto staged = staged_paths(e);
    if (!staged) return {};
    const std::set<std::string> named(staged->begin(), staged->end());
    std::vector<std::string> out;
    for (const auto& rel : e.created)
        if (named.count(rel)) out.push_back(rel);
    return out;
}

bool commit_plan(const plan& p, std::string* why) {
    const auto fail = [&](std::string text) {
        if (why) *why = std::move(text);
        return false;
    };
    if (!flush_package_directory()) return fail("could not flush the installed files in " + config::get_base_directory());
    std::vector<package_info::bare_package> entries;
    for (const auto& e : p.packages) entries.push_back(e.entry);
    if (!local_database::mark_installed(entries))
        return fail("could not write " + config::get_package_data_directory() + "installed.csv");
    // With old copies to let go, the journal must stop naming them before they
    // go; without, a lost record only makes the next operation find the plan
    // committed.
    const bool old = has_old_copies(p);
    if (!finish(old ? futil::durability::flushed : futil::durability::deferred) && old)
        return fail("could not write the journal in " + config::get_package_data_directory());
    for (const auto& e : p.packages)
        if (e.old_entry) old_copy::discard_committed(e.backup);
    return true;
}

bool undo_plan(const plan& p, bool after_crash) {
    const std::string base = config::get_base_directory();
    if (after_crash) m_unzip::recover_displaced(base, config::get_package_data_directory(), true, displaced_folders(p));
    for (auto it = p.packages.rbegin(); it != p.packages.rend(); ++it) {
        // Only what was not on disk before goes: a path the plan never reached
        // may hold a file of the user's. After a crash only what another
        // record than the journal vouches for: a damaged journal could name
        // anything.
        std::vector<std::string> created;
        for (const auto& rel : after_crash ? vouched_created(*it) : it->created) created.push_back(base + rel);
        local_database::delete_package_files(it->entry.id, created);
        restore_user_files(*it);
        if (it->old_entry) {
            old_copy::put_back(it->entry.id, it->backup);
        } else {
            std::error_code ec;
            std::filesystem::remove(config::get_installed_files_list(it->entry.id), ec);
        }
    }
    const bool registered = restore_registry(p);
    // The old copies must be back on disk before the journal lets them go.
    return flush_package_directory() && registered;
}

bool redo_plan(const plan& p) {
    for (const auto& e : p.packages) {
        if (!archive_intact(e)) return false;
        if (e.old_entry && !old_copy::set_aside_complete(e.backup)) return false;
    }
    const std::string base = config::get_base_directory();
    const std::string data = config::get_package_data_directory();
    // What a cut-off extraction had replaced goes back first, so that the new
    // extraction displaces it and replaces it as the first one did.
    m_unzip::recover_displaced(base, data, true, displaced_folders(p));
    if (!keep_user_files(p)) return false;
    m_unzip::unzip_limits deferred;
    deferred.durability = futil::durability::deferred;
    for (const auto& e : p.packages) {
        deferred.displaced_folder = e.displaced_folder;
        if (m_unzip::unzip(e.archive, base, config::get_installed_files_list(e.entry.id), data, deferred, nullptr) != 1)
            return false;
    }
    return commit_plan(p, nullptr);
}

}  // namespace journal
