// How a recorded installation plan ends: committed once every package is
// extracted, undone after a failure or a crash, or extracted again after a
// crash from archives that are still intact.
//
// Durability is per plan, not per file: the plan itself was flushed before
// any installed file was touched; the extractions are flushed together by one
// flush of the file system before the registry names them; the registry is
// then written once for the whole closure.
#include <algorithm>
#include <filesystem>

#include "archive/unzip.h"
#include "config/config.h"
#include "config/futil.h"
#include "config/sha256.h"
#include "operations/journal.h"
#include "operations/old_copy.h"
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

bool has_old_copies(const plan& p) {
    return std::any_of(p.packages.begin(), p.packages.end(), [](const plan_entry& e) { return e.old_entry.has_value(); });
}

// The registry as it was before the plan: old entries back, new ones gone.
void restore_registry(const plan& p) {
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
    if (changed) local_database::save_installed(installed);
}

}  // namespace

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
        if (e.old_entry) old_copy::discard(e.backup);
    return true;
}

void undo_plan(const plan& p, bool after_crash) {
    const std::string base = config::get_base_directory();
    if (after_crash) m_unzip::recover_set_aside(base, config::get_package_data_directory(), true);
    for (auto it = p.packages.rbegin(); it != p.packages.rend(); ++it) {
        // Only what was not on disk before goes: a path the plan never reached
        // may hold a file of the user's.
        std::vector<std::string> created;
        for (const auto& rel : it->created) created.push_back(base + rel);
        local_database::delete_package_files(it->entry.id, created);
        if (it->old_entry) {
            old_copy::put_back(it->entry.id, it->backup);
        } else {
            std::error_code ec;
            std::filesystem::remove(config::get_installed_files_list(it->entry.id), ec);
        }
    }
    restore_registry(p);
    // The old copies must be back on disk before the journal lets them go.
    flush_package_directory();
}

bool redo_plan(const plan& p) {
    for (const auto& e : p.packages) {
        if (!archive_intact(e)) return false;
        if (e.old_entry && !old_copy::set_aside_complete(e.backup)) return false;
    }
    const std::string base = config::get_base_directory();
    const std::string data = config::get_package_data_directory();
    // What a cut-off extraction had replaced goes back first, so that the new
    // extraction sets it aside and replaces it as the first one did.
    m_unzip::recover_set_aside(base, data, true);
    m_unzip::unzip_limits deferred;
    deferred.durability = futil::durability::deferred;
    for (const auto& e : p.packages)
        if (m_unzip::unzip(e.archive, base, config::get_installed_files_list(e.entry.id), data, deferred, nullptr) != 1)
            return false;
    return commit_plan(p, nullptr);
}

}  // namespace journal
