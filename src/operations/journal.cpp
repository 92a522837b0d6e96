// The journal file, "journal.json" in the data folder, holds one JSON object:
//
//   {"step": "plan", "plan": {"name": "...", "upgrade": false, "packages": [
//        {"name": "...", "entry": {"_id": 5, "date": [2024, 1, 2], "version": "1.0"},
//         "archive": "<data>/downloads/cvpm_x1y2z3", "archive_sha256": "<64 hex digits>",
//         "created": ["pkg/lib/libx.a", ...],
//         "staging": "<data>/staging/<pid>-<k>", "set_aside": ".cvpm-unzip-a1b2c3",
//         "kept": ["notes/todo.txt"],
//         "old_entry": {...}, "backup": "data/backup/5"}, ...]}}
//   {"step": "remove", "name": "...", "entry": {...}}
//   {"step": "remove", "name": "...", "entry": {...}, "packages": [{"name": "...", "entry": {...}}, ...]}
//   {"step": "flags"}
//
// one object per state that journal.h describes ("plan", "remove", "flags";
// no file at all in state none).
#include "operations/journal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/staged_unzip.h"
#include "archive/unzip.h"
#include "config/config.h"
#include "config/futil.h"
#include "flags/compiler_flags.h"
#include "operations/plan_settle.h"
#include "packages/local_database.h"

namespace journal {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string journal_path() { return config::get_package_data_directory() + "journal.json"; }

json entry_json(const package_info::bare_package& b) {
    return {{"_id", b.id}, {"date", b.date}, {"version", b.version.value_or("")}};
}

package_info::bare_package entry_from(const json& j) {
    package_info::bare_package b;
    b.id = j.value("_id", -1);
    b.date = j.value("date", std::array<std::int32_t, 3>{0, 0, 0});
    b.version = j.value("version", std::string());
    return b;
}

bool write(const json& doc, futil::durability when = futil::durability::flushed) {
    return futil::atomic_write_file(journal_path(), doc.dump(-1, ' ', false, json::error_handler_t::replace), 0644,
                                    when);
}

json plan_json(const plan& p) {
    json packages = json::array();
    for (const auto& e : p.packages) {
        json j = {{"name", e.name},       {"entry", entry_json(e.entry)}, {"archive", e.archive},
                  {"archive_sha256", e.archive_sha256}, {"created", e.created},
                  {"staging", e.staging}, {"set_aside", e.displaced_folder}};
        if (!e.kept.empty()) j["kept"] = e.kept;
        if (e.old_entry) {
            j["old_entry"] = entry_json(*e.old_entry);
            j["backup"] = e.backup;
        }
        packages.push_back(std::move(j));
    }
    return {{"name", p.name}, {"upgrade", p.upgrade}, {"packages", packages}};
}

plan plan_from(const json& j) {
    plan p;
    p.name = j.value("name", std::string());
    p.upgrade = j.value("upgrade", false);
    for (const auto& e : j.value("packages", json::array())) {
        plan_entry entry{e.value("name", std::string()), entry_from(e.value("entry", json::object())),
                         e.value("archive", std::string()), e.value("archive_sha256", std::string()),
                         e.value("created", std::vector<std::string>{}), std::nullopt, std::string(),
                         e.value("staging", std::string()), e.value("set_aside", std::string()),
                         e.value("kept", std::vector<std::string>{})};
        if (e.contains("old_entry")) {
            entry.old_entry = entry_from(e["old_entry"]);
            entry.backup = e.value("backup", std::string());
        }
        p.packages.push_back(std::move(entry));
    }
    return p;
}

bool is_registered(const package_info::bare_package& entry, const std::vector<package_info::bare_package>& installed) {
    const auto found = local_database::get_installed_pkg(entry.id, installed);
    return found.id == entry.id && found.version == entry.version && found.date == entry.date;
}

// What recovery did with a step: the line for the user, and whether the step
// is settled. One that is not stays in the journal, with the old copies and
// archives it names, for the next operation to settle.
struct recovery {
    std::string message;
    bool settled = true;
};

recovery recover_plan(const plan& p) {
    const std::string what = p.upgrade ? "upgrade of " : "installation of ";
    // Registered means committed, except for a package that was registered
    // the same before: with no old copy in the plan, every entry being
    // registered is proof that the registry was written.
    const auto installed = local_database::load_installed();
    const bool committed = std::all_of(p.packages.begin(), p.packages.end(), [&](const plan_entry& e) {
        return !e.old_entry && is_registered(e.entry, installed);
    });
    if (committed) {
        // Only what a finished extraction left behind is still to go.
        m_unzip::recover_displaced(config::get_base_directory(), config::get_package_data_directory(), false,
                                   displaced_folders(p));
        return {"Finished an interrupted " + what + p.name};
    }
    if (redo_plan(p)) return {"Finished an interrupted " + what + p.name};
    if (undo_plan(p, /*after_crash=*/true)) return {"Undid an interrupted " + what + p.name};
    return {"Could not yet undo an interrupted " + what + p.name + ": the registry or the package directory in " +
                config::get_base_directory() + " could not be written; the next command tries again",
            false};
}

recovery recover_step(const step& s) {
    switch (s.kind) {
        case step_kind::remove: {
            std::string names;
            bool registered = true;
            for (const auto& r : s.removed) {
                local_database::delete_installed_files_for_package(r.entry.id);
                registered = local_database::remove_from_installed(r.entry.id) && registered;
                names += (names.empty() ? "" : ", ") + r.name;
            }
            if (!registered)
                return {"Could not yet finish an interrupted removal of " + names + ": the registry in " +
                            config::get_package_data_directory() + " could not be written; the next command tries again",
                        false};
            return {"Finished an interrupted removal of " + names};
        }
        case step_kind::plan: return s.whole ? recover_plan(*s.whole) : recovery{};
        case step_kind::flags: return {};
    }
    return {};
}

// A removal recorded by this release names a package that the registry still
// lists as it was, or no longer lists at all (the registry went first).
bool removal_checks(const package_info::bare_package& entry) {
    if (entry.id < 0) return false;
    const auto found = local_database::get_installed_pkg(entry.id);
    return found.id != entry.id || (found.version == entry.version && found.date == entry.date);
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The files that the client rewrites atomically, by folder below the data
// folder: a temporary file is ours only when it was for one of them.
bool is_database_file(const std::string& folder, std::string_view name) {
    if (folder.empty())
        return name == "installed.csv" || name == "available.csv" || name == "flags.dat" || name == "journal.json" ||
               (name.ends_with(".json") && all_digits(name.substr(0, name.size() - 5)));
    if (folder == "files") return name.ends_with(".lst") && all_digits(name.substr(0, name.size() - 4));
    if (folder == "pkgconfig") return name.size() > 3 && name.ends_with(".pc");
    return false;
}

// Temporary files of atomic rewrites that a killed writer left behind. Every
// rewrite of these folders happens under the database lock, which the caller
// holds, so none of them is being written now. Only plain files of exactly our
// naming go: anything else in the folder may be the user's.
//
// Runs over a folder of one record file per catalogue package: each name is
// judged as it is read, and only a temporary file is looked at further.
void remove_stale_temporaries() {
    const std::string data = config::get_package_data_directory();
    for (const std::string folder : {"", "files", "pkgconfig"}) {
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir((data + folder).c_str()), &::closedir);
        if (!dir) continue;
        std::vector<std::string> stale;
        while (const dirent* e = ::readdir(dir.get())) {
            // A plain file (DT_UNKNOWN: the file system does not say here).
            if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
            const auto target = futil::temporary_target(e->d_name);
            if (target && is_database_file(folder, *target)) stale.emplace_back(e->d_name);
        }
        for (const auto& name : stale) {
            const std::string path = data + (folder.empty() ? "" : folder + "/") + name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
        }
    }
}

// Downloads and staging folders are made and used only under the database
// lock, which the caller of recover holds: whatever they still hold was left
// by a process that died.
void remove_stale_downloads() {
    std::error_code ec;
    if (const auto folder = config::get_downloads_directory())
        for (const auto& e : fs::directory_iterator(*folder, ec)) fs::remove(e.path(), ec);
    // Made by the first installation, not here.
    if (!fs::exists(fs::symlink_status(config::get_package_data_directory() + "staging", ec))) return;
    if (const auto folder = config::get_staging_directory())
        for (const auto& e : fs::directory_iterator(*folder, ec)) fs::remove_all(e.path(), ec);
}

}  // namespace

std::string backup_folder(std::int32_t id) { return "data/backup/" + std::to_string(id); }

std::string kept_name(const std::string& rel) { return rel + std::string(m_unzip::kept_file_suffix); }

std::vector<std::string> displaced_folders(const plan& p) {
    std::vector<std::string> names;
    for (const auto& e : p.packages)
        if (!e.displaced_folder.empty()) names.push_back(e.displaced_folder);
    return names;
}

bool begin_plan(const plan& p) { return write({{"step", "plan"}, {"plan", plan_json(p)}}); }

bool begin_removal(const std::vector<removed_package>& packages) {
    if (packages.empty()) return true;
    // "name" and "entry" name the first, as a removal of one package does.
    json all = json::array();
    for (const auto& p : packages) all.push_back({{"name", p.name}, {"entry", entry_json(p.entry)}});
    return write({{"step", "remove"},
                  {"name", packages.front().name},
                  {"entry", entry_json(packages.front().entry)},
                  {"packages", all}});
}

bool finish(futil::durability when) { return write({{"step", "flags"}}, when); }

void flags_done() {
    // Not flushed: should the removal be lost, the next operation only
    // rebuilds the flags file once more.
    ::unlink(journal_path().c_str());
}

std::optional<step> pending() {
    auto text = futil::read_whole_file(journal_path());
    if (!text) return std::nullopt;
    auto doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    step damaged;
    damaged.kind = step_kind::flags;  // a damaged journal still gets the flags rebuilt
    damaged.damaged = true;
    if (!doc.is_object()) return damaged;
    step s;
    try {
        const auto kind = doc.value("step", std::string("flags"));
        if (kind == "plan" && doc.contains("plan") && doc["plan"].is_object()) {
            s.kind = step_kind::plan;
            s.whole = plan_from(doc["plan"]);
            if (!plan_checks(*s.whole)) return damaged;
        } else if (kind == "remove") {
            s.kind = step_kind::remove;
            s.name = doc.value("name", std::string());
            s.entry = entry_from(doc.value("entry", json::object()));
            for (const auto& p : doc.value("packages", json::array()))
                if (p.is_object())
                    s.removed.push_back({p.value("name", std::string()), entry_from(p.value("entry", json::object()))});
            if (s.removed.empty()) s.removed.push_back({s.name, s.entry});
            for (const auto& r : s.removed)
                if (!removal_checks(r.entry)) return damaged;
        } else if (kind != "flags") {
            return damaged;
        }
    } catch (const json::exception&) {
        return damaged;
    }
    return s;
}

void recover(const local_database::db_lock& held, const operations::report_fn& report) {
    const auto s = pending();
    if (held.previous_holder_interrupted() || s) remove_stale_temporaries();
    // The journal's own archives are used below before they go.
    if (!s) {
        remove_stale_downloads();
        return;
    }
    auto [message, settled] = recover_step(*s);
    if (!settled) {
        if (report) report(operations::report_kind::status, message);
        return;
    }
    std::error_code ec;
    const std::string backups = config::get_package_data_directory() + "backup";
    if (s->damaged) {
        message = "Ignored a damaged journal of an interrupted operation; only the compiler flags were rebuilt";
    } else {
        // Old copies whose operation had already completed. A damaged
        // journal's stay: they may be all that is left of a package.
        fs::remove_all(backups, ec);
    }
    fs::remove(backups, ec);  // when empty
    remove_stale_downloads();
    const auto installed = local_database::load_installed();
    const bool flags_written = (installed.empty() && !m_compiler_flags::flags_data_exists()) ||
                               m_compiler_flags::update_flags_data(installed);
    if (flags_written) {
        flags_done();
    } else {
        // The step is settled; what is left is the rebuild, which the
        // journal keeps asking for until one succeeds.
        finish();
        message += std::string(message.empty() ? "" : "; ") +
                   "could not rebuild the compiler-flags database in " + config::get_package_data_directory() +
                   "; the next command tries again";
    }
    if (!message.empty() && report) report(operations::report_kind::status, message);
}

}  // namespace journal
