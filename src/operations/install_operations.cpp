// install, remove, upgrade and the flags rebuild that follows each of them.
#include <unistd.h>

#include <algorithm>

#include "archive/unzip.h"
#include "flags/compiler_flags.h"
#include "operations/journal.h"
#include "operations/old_copy.h"
#include "operations/operations.h"
#include "operations/package_installer.h"
#include "packages/local_database.h"
#include "text/string_helpers.h"

namespace operations {

namespace {

using package_info::package;

std::string name_of(const package& p) { return std::string(package_info::text_of(p.name)); }

void report_conflicts(const install_plan& plan, const report_fn& report) {
    std::vector<std::string> names;
    for (const auto& c : plan.conflicts) names.push_back(c.installed_name);
    report(report_kind::information,
           "Installation cannot proceed because the following packages conflict with this procedure:\n\n" +
               string_helpers::concat_array(names, "\n"));
}

void report_install_failure(const package& p, const report_fn& report) {
    report(report_kind::error, "Could not install " + name_of(p) + ".  Try testing login first.");
}

}  // namespace

install_plan plan_install(const package& p) {
    install_plan plan;
    plan.ids.push_back(p.id);
    if (auto deps = package_installer::calculate_dependencies(p))
        for (const auto id : *deps)
            // Each package is installed once in one operation, however often
            // the dependency data names it.
            if (std::find(plan.ids.begin(), plan.ids.end(), id) == plan.ids.end()) plan.ids.push_back(id);

    // A conflict counts only against what is installed now.
    const auto installed = local_database::load_installed();
    for (const auto id : plan.ids) {
        plan.packages.push_back(id == p.id ? p : local_database::load_one_package(id));
        const package& record = plan.packages.back();
        if (!record.conflicts) continue;
        for (const auto c : *record.conflicts) {
            if (!local_database::is_package_installed_id(c, installed)) continue;
            auto it = std::find_if(plan.conflicts.begin(), plan.conflicts.end(),
                                   [c](const conflict& k) { return k.installed_id == c; });
            if (it == plan.conflicts.end()) {
                plan.conflicts.push_back({c, local_database::get_package_names({c}).front(), {}});
                it = plan.conflicts.end() - 1;
            }
            const auto by = name_of(record);
            if (std::find(it->named_by.begin(), it->named_by.end(), by) == it->named_by.end())
                it->named_by.push_back(by);
        }
    }
    return plan;
}

std::vector<std::string> plan_remove(const package& p) {
    return local_database::get_installed_files_for_package(p.id);
}

int install(const package& p, const report_fn& report) {
    const auto plan = plan_install(p);
    if (!plan.conflicts.empty()) {
        report_conflicts(plan, report);
        return 0;
    }
    return package_installer::install_packages(plan.ids, report);
}

int remove(const package& p) {
    package_installer::remove_package(p);
    return 1;
}

int upgrade_one(const package& p, const report_fn& report) {
    if (!local_database::is_package_installed_obj(p)) return install(p, report);

    // Everything that can fail without touching the installed copy happens
    // first: the conflict check, the download, and a full read of the new
    // archive.
    const auto plan = plan_install(p);
    if (!plan.conflicts.empty()) {
        report_conflicts(plan, report);
        return 0;
    }
    report(report_kind::status, "Downloading " + name_of(p));
    const auto archive = package_installer::download_package(p, report);
    // A whole zip that the extraction would also accept: nothing in it may be
    // refused once the old copy is gone.
    const auto entries = archive && m_unzip::verify_zip(*archive) ? m_unzip::list_entries(*archive) : std::nullopt;
    if (!entries) {
        if (archive) ::unlink(archive->c_str());
        report_install_failure(p, report);
        return 0;
    }

    // The old copy is set aside, not deleted, until the new one is complete;
    // the journal lets the next operation finish or undo this after a crash.
    const auto registry_before = local_database::load_installed();
    const auto old_entry = local_database::get_installed_pkg(p.id, registry_before);
    const std::string backup = journal::backup_folder(p.id);
    const journal::step step{journal::step_kind::upgrade, name_of(p), p, *archive, *entries, old_entry, backup};
    if (!journal::begin(step) || !old_copy::set_aside(p.id, backup)) {
        ::unlink(archive->c_str());
        journal::finish();
        report_install_failure(p, report);
        return 0;
    }
    local_database::remove_from_installed(p.id);
    const int result = package_installer::brute_install_single_package(p, report, *archive, /*journaled=*/true);
    if (result != 1) {
        old_copy::put_back(p.id, backup);
        local_database::save_installed(registry_before);
        journal::finish();
        report_install_failure(p, report);
        return result;
    }
    // The new copy counts from here on; only then may the old one go.
    journal::finish();
    old_copy::discard(backup);

    // Then whatever the new release needs.
    std::vector<std::int32_t> rest(plan.ids.begin() + 1, plan.ids.end());
    return rest.empty() ? 1 : package_installer::install_packages(rest, report);
}

int upgrade_all(const report_fn& report) {
    const auto list = local_database::updates_available();
    if (list.empty()) return 1;
    int result = 1;
    for (const auto& q : list) {
        result = upgrade_one(q, report);
        if (result != 1) break;
    }
    if (result != 0) result = update_flags(report);
    return result;
}

int update_flags(const report_fn& report) {
    const auto installed = local_database::load_installed();
    if (installed.empty()) {
        if (local_database::get_installed_count() != 0) return 0;
        // Flags of packages that are gone would break the user's builds, so
        // an existing file is emptied; a missing one is not created.
        if (m_compiler_flags::flags_data_exists() && !m_compiler_flags::update_flags_data(installed)) return 0;
        journal::flags_done();
        return 1;
    }
    report(report_kind::status,
           "Updating compiler flags database for " + std::to_string(installed.size()) + " packages");
    if (!m_compiler_flags::update_flags_data(installed)) return 0;
    journal::flags_done();
    return 1;
}

}  // namespace operations
