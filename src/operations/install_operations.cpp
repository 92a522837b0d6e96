// install, remove, upgrade and the flags rebuild that follows each of them.
#include <algorithm>
#include <cstdint>
#include <set>

#include "config/config.h"
#include "config/futil.h"
#include "flags/compiler_flags.h"
#include "operations/journal.h"
#include "operations/old_copy.h"
#include "operations/operations.h"
#include "operations/package_installer.h"
#include "packages/confined_path.h"
#include "packages/local_database.h"
#include "text/string_helpers.h"

namespace operations {

namespace {

using package_info::package;

std::string name_of(const package& p) { return std::string(package_info::text_of(p.name)); }

void report_conflicts(const install_plan& plan, const report_fn& report) {
    std::vector<std::string> names, named;
    for (const auto& c : plan.conflicts) {
        // One line per name: escaped, a name cannot add a line of its own.
        names.push_back(string_helpers::shown_text(c.installed_name));
        named.push_back(c.installed_name + " (named by " + string_helpers::concat_array(c.named_by) + ")");
    }
    report(report_kind::information,
           "Installation cannot proceed because the following packages conflict with this procedure:\n\n" +
               string_helpers::concat_array(names, "\n"));
    note_failure_reason("installed packages conflict with this installation: " +
                        string_helpers::concat_array(named));
}

// False, after saying why, when the plan names a package that the catalogue
// does not have. Its record would be an empty one: the download would fetch
// the server's own address with the account's query, and whatever came back
// would be installed under an id of nobody's.
bool dependencies_known(const install_plan& plan, const report_fn& report) {
    if (plan.missing.empty()) return true;
    const std::string why = missing_dependency_reason(plan.missing.front());
    report(report_kind::error, "Installation cannot proceed: " + string_helpers::shown_text(why) + ".");
    note_failure_reason(why);
    return false;
}

}  // namespace

std::string missing_dependency_reason(const missing_dependency& m) {
    return m.needed_by + " needs package #" + std::to_string(m.id) + ", which the catalogue does not have";
}

install_action decide_install(const std::string& name, bool force_reinstall) {
    if (local_database::update_available_for_package_name(name)) return install_action::upgrade;
    const auto id = local_database::get_package_id(name);
    if (id < 0) return install_action::install;  // the operation says that the name is unknown
    const auto installed = local_database::load_installed();
    if (!local_database::is_package_installed_id(id, installed)) return install_action::install;
    if (force_reinstall) return install_action::reinstall;
    const auto closure = package_installer::calculate_dependencies(local_database::load_one_package(id));
    const bool complete = !closure || std::all_of(closure->begin(), closure->end(), [&](std::int32_t dep) {
        return local_database::is_package_installed_id(dep, installed);
    });
    return complete ? install_action::nothing_to_do : install_action::reinstall;
}

std::optional<op_code> operation_for(install_action action) {
    switch (action) {
        case install_action::nothing_to_do: return std::nullopt;
        case install_action::upgrade: return op_upgrade;
        case install_action::install:
        case install_action::reinstall: return op_install;
    }
    return std::nullopt;
}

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
        // A record file that is missing or unreadable reads as an empty
        // record, whose id is not the one asked for.
        if (record.id != id) plan.missing.push_back({id, {}});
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
    for (auto& m : plan.missing) {
        const auto by = std::find_if(plan.packages.begin(), plan.packages.end(), [id = m.id](const package& q) {
            return q.depends && std::find(q.depends->begin(), q.depends->end(), id) != q.depends->end();
        });
        m.needed_by = name_of(by != plan.packages.end() ? *by : p);
    }
    return plan;
}

std::vector<std::string> plan_remove(const package& p) {
    // Exactly what the removal would delete, decided by the same rules.
    std::vector<std::string> files;
    local_database::confined_files confined(local_database::canonical_package_root());
    const auto owners = local_database::file_owners::of_installed();
    for (const auto& listed : local_database::get_installed_files_for_package(p.id)) {
        if (owners.other_owner(listed, p.id) >= 0) continue;
        if (confined.file(listed)) files.push_back(listed);
    }
    return files;
}

int install(const package& p, const report_fn& report, const operation_options& options) {
    const auto plan = plan_install(p);
    if (!dependencies_known(plan, report)) return 0;
    if (!plan.conflicts.empty()) {
        report_conflicts(plan, report);
        return 0;
    }
    return package_installer::install_packages(plan.ids, report, options.force);
}

int remove(const package& p) { return package_installer::remove_package(p); }

namespace {

// placed: the packages this operation has installed so far, each the
// catalogue's release; they are neither fetched nor extracted again.
int upgrade_closure(const package& p, const report_fn& report, const operation_options& options,
                    std::set<std::int32_t>& placed, package_installer::prefetched_packages& ahead) {
    if (!local_database::is_package_installed_obj(p)) return install(p, report, options);

    // Everything that can fail without touching the installed copy happens
    // first: the conflict check, the downloads, a full read of every new
    // archive and the check that no file of another package is in the way.
    // Then the new release and whatever it needs go in as one unit: the old
    // copy stays (set aside) until the whole new closure is in place, and
    // comes back, with no new dependency left, if anything fails or the
    // process dies before that.
    const auto plan = plan_install(p);
    if (!dependencies_known(plan, report)) return 0;
    if (!plan.conflicts.empty()) {
        report_conflicts(plan, report);
        return 0;
    }
    std::vector<package> wanted;
    for (const auto& q : plan.packages)
        if (!placed.count(q.id)) wanted.push_back(q);
    auto fetched = package_installer::fetch_packages(wanted, report, ahead);
    if (!fetched || !package_installer::check_file_clashes(*fetched, report, options.force)) return 0;
    if (package_installer::install_closure(*fetched, plan.packages, report, /*upgrade=*/true) != 1) return 0;
    for (const auto& q : plan.packages) placed.insert(q.id);
    return 1;
}

// The packages of every closure that upgrade_all will install, each once, up
// to the first closure that cannot be installed (the upgrade stops there).
std::vector<package> packages_of_all_closures(const std::vector<package>& list) {
    std::vector<package> all;
    std::set<std::int32_t> seen;
    for (const auto& q : list) {
        if (!local_database::is_package_installed_obj(q)) continue;  // installed by install(), which fetches itself
        const auto plan = plan_install(q);
        if (!plan.missing.empty() || !plan.conflicts.empty()) break;
        for (const auto& r : plan.packages)
            if (seen.insert(r.id).second) all.push_back(r);
    }
    return all;
}

}  // namespace

int upgrade_one(const package& p, const report_fn& report, const operation_options& options) {
    std::set<std::int32_t> placed;
    package_installer::prefetched_packages none;
    return upgrade_closure(p, report, options, placed, none);
}

int upgrade_all(const report_fn& report, const operation_options& options) {
    const auto list = local_database::updates_available();
    if (list.empty()) return 1;
    std::set<std::int32_t> placed;
    int result = 1;
    {
        const old_copy::discard_thread discards;
        // Fetched once, several at once, at the start; each closure then only
        // places what is already checked and staged.
        package_installer::prefetched_packages ahead(packages_of_all_closures(list));
        for (const auto& q : list) {
            result = upgrade_closure(q, report, options, placed, ahead);
            if (result != 1) break;
        }
    }
    if (result != 0) result = update_flags(report);
    return result;
}

int update_flags(const report_fn& report) {
    const auto flags_not_written = [] {
        note_failure_reason("could not write the compiler-flags database or the pkg-config files in " +
                            config::get_package_data_directory());
        return 0;
    };
    // A removal before this leaves its registry write and deletions to the
    // one flush here; the journal names the removal until then.
    const bool owed = take_owed_flush();
    const auto installed = local_database::load_installed();
    if (installed.empty()) {
        if (local_database::get_installed_count() != 0) {
            note_failure_reason("could not read the installed registry in " + config::get_package_data_directory());
            return 0;
        }
        // Flags of packages that are gone would break the user's builds, so
        // an existing file is emptied; a missing one is not created.
        if (m_compiler_flags::flags_data_exists()) {
            if (!m_compiler_flags::update_flags_data(installed, owed)) return flags_not_written();
        } else if (owed && !futil::sync_filesystem_of(config::get_package_data_directory())) {
            note_failure_reason("could not flush the package directory " + config::get_base_directory());
            return 0;
        }
        journal::flags_done();
        return 1;
    }
    report(report_kind::status,
           "Updating compiler flags database for " + std::to_string(installed.size()) + " packages");
    if (!m_compiler_flags::update_flags_data(installed, owed)) return flags_not_written();
    journal::flags_done();
    return 1;
}

}  // namespace operations
