/*
 * Reports what is wrong with the installed set without changing anything. It reads the registry,
 * each package's stored record and file list, and the saved catalogue when there is one. It also
 * settles an operation left in the journal, but only when the database lock is free at once. For
 * read-only commands it words a note about a pending journal. check_installed takes no lock, so it
 * sees the files as they are at that moment.
 */
#include "operations/check.h"

#include <sys/stat.h>

#include <chrono>
#include <unordered_set>

#include "config/config.h"
#include "config/futil.h"
#include "operations/journal.h"
#include "packages/db_lock.h"
#include "packages/local_database.h"
#include "packages/missing_dependencies.h"

namespace operations {

namespace {

// lstat, not stat: a symbolic link counts as present even when its target is gone.
bool on_disk(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<installed_problem> check_installed() {
    std::vector<installed_problem> problems;
    const auto installed = local_database::load_installed();
    const std::string data = config::get_package_data_directory();
    // Without a saved catalogue, "not_in_catalogue" is never reported; every package would
    // otherwise look dropped.
    const bool have_catalogue = futil::file_exists(data + "available.csv");
    std::unordered_set<std::int32_t> catalogue;
    if (have_catalogue)
        for (const auto& entry : local_database::load_available_index()) catalogue.insert(entry.id);

    for (const auto& entry : installed) {
        auto record = local_database::load_one_package(entry.id);
        // The record carries the registry's id whatever load_one_package returned, for the
        // dependency check below.
        record.id = entry.id;
        std::string name(package_info::text_of(record.name));
        // A package with id 42 and no name shows as "#42".
        if (name.empty()) name = "#" + std::to_string(entry.id);
        const auto add = [&](const char* kind, const std::string& subject, const std::string& message) {
            problems.push_back({name, kind, subject, message});
        };
        for (const auto& dep : local_database::dependency_names(local_database::missing_dependencies(record, installed)))
            add("missing_dependency", dep, name + " needs " + dep + ", which is not installed");
        const std::string list = config::get_installed_files_list(entry.id);
        // Without a file list, the package's files cannot be checked, so only the missing list is
        // reported.
        if (!on_disk(list)) {
            add("no_file_list", "", name + " is installed but has no list of its files (" + list + ")");
        } else {
            for (const auto& file : local_database::get_installed_files_for_package(entry.id))
                if (!on_disk(file)) add("missing_file", file, name + " is missing its file " + file);
        }
        if (have_catalogue && !catalogue.count(entry.id))
            add("not_in_catalogue", "", name + " is no longer in the catalogue");
    }
    return problems;
}

bool settle_interrupted(const report_fn& report) {
    // A zero wait makes one attempt. It fails at once while another client holds the lock, so that
    // client's running operation is not touched.
    local_database::db_lock lock({}, std::chrono::milliseconds(0));
    if (!lock) return false;
    journal::recover(lock, report);
    return true;
}

std::string interrupted_operation_note() {
    const auto s = journal::pending();
    // A journal that only asks for the flags to be rebuilt changes nothing
    // that a reader sees in the registry or the package folders.
    if (!s || s->kind == journal::step_kind::flags) return {};
    std::string what;
    switch (s->kind) {
        case journal::step_kind::plan:
            // A plan naming its package reads "an upgrade of NAME" or "an installation of NAME";
            // one without reads "an installation".
            what = s->whole ? (s->whole->upgrade ? "an upgrade of " : "an installation of ") + s->whole->name
                            : std::string("an installation");
            break;
        case journal::step_kind::remove: {
            std::string names;
            for (const auto& r : s->removed) names += (names.empty() ? "" : ", ") + r.name;
            what = "a removal of " + names;
            break;
        }
        case journal::step_kind::flags: break;
    }
    return what + " is in progress or was interrupted; the next install, remove, upgrade, update or check settles it";
}

}  // namespace operations
