// The journal file, "journal.json" in the data folder, holds one JSON object:
//
//   {"step": "install" | "remove" | "upgrade" | "flags",
//    "name": "...", "entry": {"_id": 5, "date": [2024, 1, 2], "version": "1.0"},
//    "archive": "/tmp/cvpm_x1y2z3", "paths": ["pkg/lib/libx.a", ...],
//    "old_entry": {...}, "backup": "data/backup/5", "archive_sha256": "<64 hex digits>",
//    "plan": {"name": "...", "packages": [{"name", "entry", "archive", "archive_sha256",
//                                          "paths", "was_installed"}, ...]}}
//
// "flags" means every package step is complete but the flags file has not
// been rebuilt since. No journal file means nothing is in progress.
#include "operations/journal.h"

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "archive/unzip.h"
#include "config/config.h"
#include "config/futil.h"
#include "config/sha256.h"
#include "flags/compiler_flags.h"
#include "operations/old_copy.h"
#include "packages/local_database.h"

namespace journal {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string journal_path() { return config::get_package_data_directory() + "journal.json"; }

const char* kind_name(step_kind k) {
    switch (k) {
        case step_kind::install: return "install";
        case step_kind::remove: return "remove";
        case step_kind::upgrade: return "upgrade";
        case step_kind::flags: return "flags";
    }
    return "flags";
}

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

bool write(const json& doc) {
    return futil::atomic_write_file(journal_path(), doc.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Every path the extraction may have created, as full paths, for the removal
// code (which keeps to the package directory and tidies emptied folders).
void delete_extracted(const step& s) {
    // Whatever an earlier list (or a list the extraction finished) names.
    local_database::delete_installed_files_for_package(s.entry.id);
    std::vector<std::string> full;
    for (const auto& rel : s.paths) full.push_back(config::get_base_directory() + rel);
    local_database::save_installed_files_for_package(s.entry.id, full);
    local_database::delete_installed_files_for_package(s.entry.id);
}

// What an extraction killed half-way had set aside: put back when its
// installation is undone, dropped when it was finished.
void settle_set_aside(bool restore) {
    m_unzip::recover_set_aside(config::get_base_directory(), config::get_package_data_directory(), restore);
}

// True when path names a file directly inside the private downloads folder.
bool in_downloads(const std::string& path) {
    const auto folder = config::get_downloads_directory();
    if (!folder || path.size() <= folder->size() || path.compare(0, folder->size(), *folder) != 0) return false;
    return path.find('/', folder->size()) == std::string::npos;
}

// The step's archive when it can be trusted to finish the step: still in the
// private folder and exactly the bytes that were downloaded.
bool archive_intact(const step& s) {
    if (s.archive.empty() || s.archive_sha256.empty() || !in_downloads(s.archive)) return false;
    const auto digest = config::sha256_of_file(s.archive);
    return digest && *digest == s.archive_sha256;
}

// Extracts the step's archive again; true when the package is then installed.
bool roll_forward(const step& s) {
    if (!archive_intact(s) || !m_unzip::verify_zip(s.archive)) return false;
    const std::string root = config::get_base_directory();
    if (m_unzip::unzip(s.archive, root, config::get_installed_files_list(s.entry.id),
                       config::get_package_data_directory()) != 1)
        return false;
    return local_database::mark_installed(s.entry);
}

json plan_json(const plan& p) {
    json packages = json::array();
    for (const auto& e : p.packages)
        packages.push_back({{"name", e.name}, {"entry", entry_json(e.entry)}, {"archive", e.archive},
                            {"archive_sha256", e.archive_sha256}, {"paths", e.paths},
                            {"was_installed", e.was_installed}});
    return {{"name", p.name}, {"packages", packages}};
}

plan plan_from(const json& j) {
    plan p;
    p.name = j.value("name", std::string());
    for (const auto& e : j.value("packages", json::array()))
        p.packages.push_back({e.value("name", std::string()), entry_from(e.value("entry", json::object())),
                              e.value("archive", std::string()), e.value("archive_sha256", std::string()),
                              e.value("paths", std::vector<std::string>{}), e.value("was_installed", false)});
    return p;
}

step step_of(const plan_entry& e) {
    step s;
    s.kind = step_kind::install;
    s.name = e.name;
    s.entry = e.entry;
    s.archive = e.archive;
    s.paths = e.paths;
    s.archive_sha256 = e.archive_sha256;
    return s;
}

bool is_registered(const package_info::bare_package& entry, const std::vector<package_info::bare_package>& installed) {
    const auto found = local_database::get_installed_pkg(entry.id, installed);
    return found.id == entry.id && found.version == entry.version && found.date == entry.date;
}

// The rest of the closure after the interrupted step was settled: installed
// from the journal's archives when every one is still intact, otherwise every
// package that the plan added is taken away again. True when finished.
bool settle_plan(const plan& p) {
    bool whole = true;
    for (const auto& e : p.packages) {
        if (is_registered(e.entry, local_database::load_installed())) continue;
        if (!roll_forward(step_of(e))) {
            whole = false;
            break;
        }
        settle_set_aside(false);
    }
    if (whole) return true;
    undo_plan(p);
    return false;
}

std::string recover_step(const step& s) {
    switch (s.kind) {
        case step_kind::remove:
            local_database::delete_installed_files_for_package(s.entry.id);
            local_database::remove_from_installed(s.entry.id);
            return "Finished an interrupted removal of " + s.name;
        case step_kind::install: {
            const bool finished = roll_forward(s);
            if (finished) {
                settle_set_aside(false);
            } else {
                delete_extracted(s);
                settle_set_aside(true);
                local_database::remove_from_installed(s.entry.id);
            }
            if (s.whole) {
                return (finished && settle_plan(*s.whole) ? "Finished an interrupted installation of "
                                                           : "Undid an interrupted installation of ") +
                       s.whole->name;
            }
            return (finished ? "Finished an interrupted installation of " : "Undid an interrupted installation of ") +
                   s.name;
        }
        case step_kind::upgrade:
            if (roll_forward(s)) {
                settle_set_aside(false);
                old_copy::discard(s.backup);
                return "Finished an interrupted upgrade of " + s.name;
            }
            delete_extracted(s);
            settle_set_aside(true);
            old_copy::put_back(s.entry.id, s.backup);
            if (s.old_entry) local_database::mark_installed(*s.old_entry);
            return "Undid an interrupted upgrade of " + s.name;
        case step_kind::flags: return {};
    }
    return {};
}

void remove_stale_downloads() {
    const auto folder = config::get_downloads_directory();
    if (!folder) return;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(*folder, ec)) fs::remove(e.path(), ec);
}

}  // namespace

std::string backup_folder(std::int32_t id) { return "data/backup/" + std::to_string(id); }

bool begin(const step& s) {
    json doc = {{"step", kind_name(s.kind)}, {"name", s.name}, {"entry", entry_json(s.entry)},
                {"archive", s.archive}, {"paths", s.paths}, {"backup", s.backup},
                {"archive_sha256", s.archive_sha256}};
    if (s.old_entry) doc["old_entry"] = entry_json(*s.old_entry);
    if (s.whole) doc["plan"] = plan_json(*s.whole);
    return write(doc);
}

void undo_plan(const plan& p) {
    // Only what the plan really installed goes, by its own list: a package it
    // never reached may share paths with files of the user's.
    const auto installed = local_database::load_installed();
    for (auto it = p.packages.rbegin(); it != p.packages.rend(); ++it) {
        if (it->was_installed || !is_registered(it->entry, installed)) continue;
        local_database::delete_installed_files_for_package(it->entry.id);
        local_database::remove_from_installed(it->entry.id);
    }
}

bool finish() { return write({{"step", "flags"}}); }

void flags_done() {
    ::unlink(journal_path().c_str());
    futil::sync_directory(config::get_package_data_directory());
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
        if (kind == "install") s.kind = step_kind::install;
        else if (kind == "remove") s.kind = step_kind::remove;
        else if (kind == "upgrade") s.kind = step_kind::upgrade;
        if (s.kind == step_kind::flags) return s;
        s.name = doc.value("name", std::string());
        s.entry = entry_from(doc.value("entry", json::object()));
        s.archive = doc.value("archive", std::string());
        s.paths = doc.value("paths", std::vector<std::string>{});
        s.backup = doc.value("backup", std::string());
        s.archive_sha256 = doc.value("archive_sha256", std::string());
        if (doc.contains("old_entry")) s.old_entry = entry_from(doc["old_entry"]);
        if (doc.contains("plan") && doc["plan"].is_object()) s.whole = plan_from(doc["plan"]);
    } catch (const json::exception&) {
        s = step{};
        s.kind = step_kind::flags;
    }
    return s;
}

void recover(const operations::report_fn& report) {
    const auto s = pending();
    // Every archive download happens under the database lock that the caller
    // holds, so whatever the folder still holds was left by a process that
    // died (the journal's own archive is used above before it goes).
    if (!s) {
        remove_stale_downloads();
        return;
    }
    const std::string message = recover_step(*s);
    // Only steps that extract leave a set-aside folder behind; any other was
    // left by an extraction that had finished.
    if (s->kind != step_kind::install && s->kind != step_kind::upgrade) settle_set_aside(false);
    // An old copy whose upgrade had already completed.
    std::error_code ec;
    fs::remove_all(config::get_package_data_directory() + "backup", ec);
    remove_stale_downloads();
    const auto installed = local_database::load_installed();
    if (!installed.empty() || m_compiler_flags::flags_data_exists()) m_compiler_flags::update_flags_data(installed);
    flags_done();
    if (!message.empty() && report) report(operations::report_kind::status, message);
}

}  // namespace journal
