/*
 * Turns a list of package names into a removal plan and then carries it out. installed_packages
 * loads each registry entry's record and dependency closure once. plan_removal resolves every name
 * against those records and finds the unnamed installed packages whose closure holds a named id.
 * Depending on the rule, it then refuses, orders those packages ahead of the named ones, or only
 * lists them. remove_packages passes a plan without a refusal to the package installer,
 * installed_dependents reuses plan_removal with leave_them, and plan_remove lists the files a plan
 * would delete without deleting any.
 */
#include "operations/removal.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "config/config.h"
#include "config/futil.h"
#include "operations/journal.h"
#include "operations/operations.h"
#include "operations/package_installer.h"
#include "packages/confined_path.h"
#include "packages/local_database.h"
#include "text/string_helpers.h"

namespace operations {

namespace {

using package_info::bare_package;
using package_info::package;

std::string name_of(const package& p) { return std::string(package_info::text_of(p.name)); }

// Compares lowercased copies, so "beta" sorts before "Gamma", although a plain comparison would
// put "Gamma" first because 'G' is below 'b'.
bool name_before(const std::string& a, const std::string& b) {
    std::string x = a, y = b;
    string_helpers::tolower(x);
    string_helpers::tolower(y);
    return x < y;
}

// Each installed package with its record (the catalogue's, or the one kept
// for it once it left the catalogue) and its dependency closure.
struct installed_package {
    package record;
    std::vector<std::int32_t> closure;
};

std::vector<installed_package> installed_packages(const std::vector<bare_package>& registry) {
    std::vector<installed_package> out;
    local_database::record_cache records;
    for (const auto& entry : registry) {
        installed_package p;
        p.record = records.get(entry.id);
        // The registry entry's id is written onto the record, so the id comparisons below use the
        // installed id whatever the cache returned.
        p.record.id = entry.id;
        // When no closure can be calculated, the closure stays empty and the package counts as
        // needing nothing.
        if (auto closure = package_installer::calculate_dependencies(p.record, records)) p.closure = std::move(*closure);
        out.push_back(std::move(p));
    }
    return out;
}

bool needs(const installed_package& p, std::int32_t id) {
    return std::find(p.closure.begin(), p.closure.end(), id) != p.closure.end();
}

std::string shown_name(const installed_package& p) {
    const auto name = name_of(p.record);
    // A record without a name is shown by its id, for example "#7".
    return name.empty() ? "#" + std::to_string(p.record.id) : name;
}

// The installed package a name stands for; otherwise why there is none.
std::optional<std::size_t> resolve(const std::string& name, const std::vector<installed_package>& installed,
                                   std::string& why) {
    // The first case-insensitive match wins; the result is an index into installed.
    for (std::size_t k = 0; k < installed.size(); ++k)
        if (string_helpers::compare_strings_insensitive(name_of(installed[k].record), name)) return k;
    // Tells a name the catalogue knows but that is not installed apart from a name it does not
    // know at all.
    why = local_database::get_package_id(name) >= 0 ? name + " is not installed" : unknown_package_reason(name);
    return std::nullopt;
}

std::string listed(const std::vector<std::string>& names) { return string_helpers::concat_array(names); }

}  // namespace

removal_plan plan_removal(const std::vector<std::string>& names, dependents_rule rule) {
    removal_plan plan;
    const auto installed = installed_packages(local_database::load_installed());
    std::vector<std::size_t> named;
    for (const auto& name : names) {
        const auto k = resolve(name, installed, plan.refusal);
        // The first name that does not resolve stops planning, with the refusal set and no
        // packages in the plan.
        if (!k) return plan;
        // A name given twice, even in another case, is kept once, in the order it was first named.
        if (std::find(named.begin(), named.end(), *k) == named.end()) named.push_back(*k);
    }
    std::unordered_set<std::int32_t> going;
    for (const auto k : named) going.insert(installed[k].record.id);

    // Who needs each named package, among the installed packages not named.
    std::vector<std::size_t> dependents;
    for (const auto k : named) {
        std::vector<std::string> needers;
        for (std::size_t q = 0; q < installed.size(); ++q) {
            // Named packages are skipped, so removing two packages that need each other together
            // is not refused.
            if (going.count(installed[q].record.id) || !needs(installed[q], installed[k].record.id)) continue;
            needers.push_back(shown_name(installed[q]));
            if (std::find(dependents.begin(), dependents.end(), q) == dependents.end()) dependents.push_back(q);
        }
        // Under refuse, the first named package that has needers, in the order named, produces the
        // refusal.
        if (needers.empty() || rule != dependents_rule::refuse) continue;
        std::sort(needers.begin(), needers.end(), name_before);
        // Example: "lib is needed by tool (installed); remove it too with --with-dependents, or
        // use --force".
        plan.refusal = shown_name(installed[k]) + " is needed by " + listed(needers) +
                       " (installed); remove " + (needers.size() == 1 ? "it" : "them") +
                       " too with --with-dependents, or use --force";
        return plan;
    }
    for (const auto q : dependents) plan.dependents.push_back(shown_name(installed[q]));
    std::sort(plan.dependents.begin(), plan.dependents.end(), name_before);

    if (rule == dependents_rule::remove_them) {
        // Each dependent before the dependents it needs; otherwise by name.
        std::sort(dependents.begin(), dependents.end(),
                  [&](std::size_t a, std::size_t b) { return name_before(shown_name(installed[a]), shown_name(installed[b])); });
        std::vector<std::size_t> left = dependents;
        while (!left.empty()) {
            // Picks the first remaining dependent, in name order, that no other remaining
            // dependent needs. If tool needs helper, tool is taken first and helper after it.
            const auto first = std::find_if(left.begin(), left.end(), [&](std::size_t a) {
                return std::none_of(left.begin(), left.end(),
                                    [&](std::size_t b) { return b != a && needs(installed[b], installed[a].record.id); });
            });
            // A cycle among them: take them in name order.
            const auto take = first != left.end() ? first : left.begin();
            plan.packages.push_back(installed[*take].record);
            left.erase(take);
        }
    }
    // Named packages come after all dependents, so nothing in the plan is removed while something
    // later in the plan still needs it.
    for (const auto k : named) plan.packages.push_back(installed[k].record);
    return plan;
}

int remove_packages(const removal_plan& plan, const report_fn& report) {
    // A refused plan only records its reason and returns 0; the installer is never called.
    if (!plan.refusal.empty()) {
        note_failure_reason(plan.refusal);
        return 0;
    }
    // The summary status line is sent only when more than one package goes.
    if (plan.packages.size() > 1 && report) {
        std::vector<std::string> names;
        for (const auto& p : plan.packages) names.push_back(name_of(p));
        report(report_kind::status, "Removing " + listed(names));
    }
    return package_installer::remove_packages(plan.packages);
}

std::vector<std::string> installed_dependents(const std::string& name) {
    // Under leave_them, a refusal can only come from a name that does not resolve, and that case
    // yields an empty list.
    const auto plan = plan_removal({name}, dependents_rule::leave_them);
    return plan.refusal.empty() ? plan.dependents : std::vector<std::string>{};
}

std::vector<std::string> plan_remove(const removal_plan& plan) {
    // Exactly what the removal would delete, decided by the same rules: a
    // file that a package staying installed also lists stays.
    std::vector<std::string> files;
    local_database::confined_files confined(local_database::canonical_package_root());
    const auto owners = local_database::file_owners::of_installed();
    const auto going = [&](std::int32_t id) {
        return std::any_of(plan.packages.begin(), plan.packages.end(), [&](const package& p) { return p.id == id; });
    };
    for (const auto& p : plan.packages)
        for (const auto& path : local_database::get_installed_files_for_package(p.id)) {
            const auto other = owners.other_owner(path, p.id);
            // A file stays when an owner other than this package (a non-negative id) is not part
            // of the plan.
            if (other >= 0 && !going(other)) continue;
            // Only paths accepted by the confinement check on the canonical package root are
            // listed.
            if (confined.file(path)) files.push_back(path);
        }
    return files;
}

}  // namespace operations
