// Update detection. A package has an update when its line in available.csv
// carries a later package date than its line in installed.csv; version texts
// are free-form and never compared.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "packages/local_database.h"
#include "packages/local_database_files.h"

namespace local_database {

bool update_available(const bare_package& installed, const bare_package& available) {
    return std::lexicographical_compare(installed.date.begin(), installed.date.end(),
                                        available.date.begin(), available.date.end());
}

namespace {

bool has_update(std::int32_t id, const std::vector<bare_package>& installed,
                const std::vector<bare_package>& available_index) {
    const bare_package current = get_installed_pkg(id, installed);
    if (current.id == -1) return false;
    const auto listed = std::find_if(available_index.begin(), available_index.end(),
                                     [id](const bare_package& p) { return p.id == id; });
    if (listed == available_index.end()) return false;
    return update_available(current, *listed);
}

}  // namespace

bool update_available_for_package_obj(const bare_package& pkg) {
    return has_update(pkg.id, load_installed(), load_available_index());
}

bool update_available_for_package_name(std::string_view name) {
    const auto available_index = load_available_index();
    const std::int32_t id = detail::find_package_id(name, available_index);
    if (id < 0) return false;
    return has_update(id, load_installed(), available_index);
}

std::vector<std::int32_t> upgradable_ids() {
    const auto installed = load_installed();
    // Nothing installed, nothing to upgrade: the catalogue need not be read.
    if (installed.empty()) return {};
    // Only the catalogue's lines of the installed packages are read whole.
    std::unordered_set<std::int32_t> ids;
    for (const auto& entry : installed) ids.insert(entry.id);
    return upgradable_ids(installed, load_available_index_of(ids));
}

std::vector<std::int32_t> upgradable_ids(const std::vector<bare_package>& installed,
                                         const std::vector<bare_package>& available_index) {
    std::unordered_map<std::int32_t, const bare_package*> first_listed;
    for (const auto& p : available_index) first_listed.emplace(p.id, &p);

    std::vector<std::int32_t> ids;
    std::unordered_set<std::int32_t> seen;
    for (const auto& entry : installed) {
        if (entry.id == -1 || !seen.insert(entry.id).second) continue;
        const auto listed = first_listed.find(entry.id);
        if (listed != first_listed.end() && update_available(entry, *listed->second))
            ids.push_back(entry.id);
    }
    return ids;
}

std::vector<package> updates_available() {
    std::vector<package> records;
    for (const auto id : upgradable_ids()) records.push_back(load_one_package(id));
    return records;
}

}  // namespace local_database
