// The journal file, "journal.json" in the data folder, holds one JSON object:
//
//   {"step": "plan", "plan": {"name": "...", "upgrade": false, "packages": [
//        {"name": "...", "entry": {"_id": 5, "date": [2024, 1, 2], "version": "1.0"},
//         "archive": "<data>/downloads/cvpm_x1y2z3", "archive_sha256": "<64 hex digits>",
//         "created": ["pkg/lib/libx.a", ...],
//         "old_entry": {...}, "backup": "data/backup/5"}, ...]}}
//   {"step": "remove", "name": "...", "entry": {...}}
//   {"step": "remove", "name": "...", "entry": {...}, "packages": [{"name": "...", "entry": {...}}, ...]}
//   {"step": "flags"}
//
// "flags" means every package step is complete but the flags file has not
// been rebuilt since. No journal file means nothing is in progress. A journal
// of any other shape (damaged, or from an older release) only has the flags
// rebuilt.
#include "operations/journal.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "archive/unzip.h"
#include "config/config.h"
#include "config/futil.h"
#include "flags/compiler_flags.h"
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
                  {"archive_sha256", e.archive_sha256}, {"created", e.created}};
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
                         e.value("created", std::vector<std::string>{}), std::nullopt, std::string()};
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

std::string recover_plan(const plan& p) {
    const std::string what = p.upgrade ? "upgrade of " : "installation of ";
    // Registered means committed, except for a package that was registered
    // the same before: with no old copy in the plan, every entry being
    // registered is proof that the registry was written.
    const auto installed = local_database::load_installed();
    const bool committed = std::all_of(p.packages.begin(), p.packages.end(), [&](const plan_entry& e) {
        return !e.old_entry && is_registered(e.entry, installed);
    });
    if (committed || redo_plan(p)) return "Finished an interrupted " + what + p.name;
    undo_plan(p, /*after_crash=*/true);
    return "Undid an interrupted " + what + p.name;
}

std::string recover_step(const step& s) {
    switch (s.kind) {
        case step_kind::remove: {
            std::string names;
            for (const auto& r : s.removed) {
                local_database::delete_installed_files_for_package(r.entry.id);
                local_database::remove_from_installed(r.entry.id);
                names += (names.empty() ? "" : ", ") + r.name;
            }
            return "Finished an interrupted removal of " + names;
        }
        case step_kind::plan: return s.whole ? recover_plan(*s.whole) : std::string();
        case step_kind::flags: return {};
    }
    return {};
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

bool begin_plan(const plan& p) { return write({{"step", "plan"}, {"plan", plan_json(p)}}); }

bool begin_removal(const std::string& name, const package_info::bare_package& entry) {
    return write({{"step", "remove"}, {"name", name}, {"entry", entry_json(entry)}});
}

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
    step s;
    s.kind = step_kind::flags;  // a damaged journal still gets the flags rebuilt
    if (!doc.is_object()) return s;
    try {
        const auto kind = doc.value("step", std::string("flags"));
        if (kind == "plan" && doc.contains("plan") && doc["plan"].is_object()) {
            s.kind = step_kind::plan;
            s.whole = plan_from(doc["plan"]);
        } else if (kind == "remove") {
            s.kind = step_kind::remove;
            s.name = doc.value("name", std::string());
            s.entry = entry_from(doc.value("entry", json::object()));
            for (const auto& p : doc.value("packages", json::array()))
                if (p.is_object())
                    s.removed.push_back({p.value("name", std::string()), entry_from(p.value("entry", json::object()))});
            if (s.removed.empty()) s.removed.push_back({s.name, s.entry});
        }
    } catch (const json::exception&) {
        s = step{};
    }
    return s;
}

void recover(const operations::report_fn& report) {
    const auto s = pending();
    // The journal's own archives are used below before they go.
    if (!s) {
        remove_stale_downloads();
        return;
    }
    const std::string message = recover_step(*s);
    // A plan settles its own extractions; any other step finds only what an
    // extraction that had finished left behind.
    if (s->kind != step_kind::plan)
        m_unzip::recover_set_aside(config::get_base_directory(), config::get_package_data_directory(), false);
    // Old copies whose operation had already completed.
    std::error_code ec;
    fs::remove_all(config::get_package_data_directory() + "backup", ec);
    remove_stale_downloads();
    const auto installed = local_database::load_installed();
    if (!installed.empty() || m_compiler_flags::flags_data_exists()) m_compiler_flags::update_flags_data(installed);
    flags_done();
    if (!message.empty() && report) report(operations::report_kind::status, message);
}

}  // namespace journal
