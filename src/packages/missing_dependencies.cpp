/*
 * Walks a package's dependency closure breadth first through load_one_package, and collects each
 * id the registry lacks; it also names ids for messages.
 */
#include "packages/missing_dependencies.h"

#include <deque>
#include <unordered_set>

#include "packages/local_database.h"

namespace local_database {

std::vector<std::int32_t> missing_dependencies(const package_info::package& pkg,
                                               const std::vector<package_info::bare_package>& installed) {
    std::vector<std::int32_t> missing;
    // pkg's own id is marked seen, so a dependency back to pkg is neither reported nor followed.
    std::unordered_set<std::int32_t> seen{pkg.id};
    std::deque<std::int32_t> next;
    const auto follow = [&](const package_info::package& p) {
        if (!p.depends) return;
        for (const auto id : *p.depends)
            if (seen.insert(id).second) next.push_back(id);
    };
    follow(pkg);
    while (!next.empty()) {
        const auto id = next.front();
        next.pop_front();
        if (!is_package_installed_id(id, installed)) missing.push_back(id);
        // Installed dependencies are followed too, since something they need may still be missing.
        follow(load_one_package(id));
    }
    return missing;
}

std::vector<std::string> dependency_names(const std::vector<std::int32_t>& ids) {
    auto names = get_package_names(ids);
    for (std::size_t k = 0; k < ids.size(); ++k)
        if (names[k].empty()) names[k] = "#" + std::to_string(ids[k]);
    return names;
}

}  // namespace local_database
