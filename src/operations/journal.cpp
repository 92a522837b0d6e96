// The journal file, "journal.json" in the data folder, holds one JSON object:
//
//   {"step": "install" | "remove" | "upgrade" | "flags",
//    "name": "...", "entry": {"_id": 5, "date": [2024, 1, 2], "version": "1.0"},
//    "archive": "/tmp/cvpm_x1y2z3", "paths": ["pkg/lib/libx.a", ...],
//    "old_entry": {...}, "backup": "data/backup/5"}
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

// What an extraction killed half-way set aside: stray hidden folders.
void remove_extraction_leftovers() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(config::get_base_directory(), ec))
        if (e.path().filename().string().rfind(".cvpm-unzip-", 0) == 0) fs::remove_all(e.path(), ec);
}

// Extracts the step's archive again; true when the package is then installed.
bool roll_forward(const step& s) {
    if (s.archive.empty() || !futil::file_exists(s.archive) || !m_unzip::verify_zip(s.archive)) return false;
    const std::string root = config::get_base_directory();
    if (m_unzip::unzip(s.archive, root, config::get_installed_files_list(s.entry.id),
                       config::get_package_data_directory()) != 1)
        return false;
    return local_database::mark_installed(s.entry);
}

std::string recover_step(const step& s) {
    switch (s.kind) {
        case step_kind::remove:
            local_database::delete_installed_files_for_package(s.entry.id);
            local_database::remove_from_installed(s.entry.id);
            return "Finished an interrupted removal of " + s.name;
        case step_kind::install:
            if (roll_forward(s)) return "Finished an interrupted installation of " + s.name;
            delete_extracted(s);
            local_database::remove_from_installed(s.entry.id);
            return "Undid an interrupted installation of " + s.name;
        case step_kind::upgrade:
            if (roll_forward(s)) {
                old_copy::discard(s.backup);
                return "Finished an interrupted upgrade of " + s.name;
            }
            delete_extracted(s);
            old_copy::put_back(s.entry.id, s.backup);
            if (s.old_entry) local_database::mark_installed(*s.old_entry);
            return "Undid an interrupted upgrade of " + s.name;
        case step_kind::flags: return {};
    }
    return {};
}

}  // namespace

std::string backup_folder(std::int32_t id) { return "data/backup/" + std::to_string(id); }

bool begin(const step& s) {
    json doc = {{"step", kind_name(s.kind)}, {"name", s.name}, {"entry", entry_json(s.entry)},
                {"archive", s.archive}, {"paths", s.paths}, {"backup", s.backup}};
    if (s.old_entry) doc["old_entry"] = entry_json(*s.old_entry);
    return write(doc);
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
        if (doc.contains("old_entry")) s.old_entry = entry_from(doc["old_entry"]);
    } catch (const json::exception&) {
        s = step{};
        s.kind = step_kind::flags;
    }
    return s;
}

void recover(const operations::report_fn& report) {
    const auto s = pending();
    if (!s) return;
    const std::string message = recover_step(*s);
    remove_extraction_leftovers();
    // An old copy whose upgrade had already completed.
    std::error_code ec;
    fs::remove_all(config::get_package_data_directory() + "backup", ec);
    if (!s->archive.empty()) ::unlink(s->archive.c_str());
    const auto installed = local_database::load_installed();
    if (!installed.empty() || m_compiler_flags::flags_data_exists()) m_compiler_flags::update_flags_data(installed);
    flags_done();
    if (!message.empty() && report) report(operations::report_kind::status, message);
}

}  // namespace journal
