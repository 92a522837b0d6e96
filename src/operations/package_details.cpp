// What the information view adds to a package's record: its relations by
// name, where its files went, and who needs it.
#include <algorithm>

#include "config/config.h"
#include "operations/operations.h"
#include "operations/package_installer.h"
#include "packages/local_database.h"
#include "text/string_helpers.h"

namespace operations {

namespace {

// Compares lowercased copies, so case is ignored: "abc" sorts before "Abd", and "Foo" and "foo"
// count as equal, leaving their order after std::sort unspecified.
bool name_before(const std::string& a, const std::string& b) {
    std::string x = a, y = b;
    string_helpers::tolower(x);
    string_helpers::tolower(y);
    return x < y;
}

// Names for ids; an id whose record the catalogue lacks keeps its number.
std::vector<std::string> names_of(const package_info::id_list& ids) {
    std::vector<std::string> out;
    // A package with no list of ids gets an empty list of names.
    if (!ids) return out;
    const auto names = local_database::get_package_names(*ids);
    for (std::size_t k = 0; k < ids->size(); ++k)
        out.push_back(!names[k].empty() ? names[k] : "#" + std::to_string((*ids)[k]));
    return out;
}

// Strips the base directory, then keeps the first path component with its slash. With root
// "/opt/pk/", "/opt/pk/bin/tool" gives "bin/" and "/opt/pk/README" gives "README". Duplicates are
// dropped, and the result is sorted with case counting.
std::vector<std::string> top_folders(std::int32_t id) {
    const std::string root = config::get_base_directory();
    std::vector<std::string> tops;
    for (const auto& file : local_database::get_installed_files_for_package(id)) {
        std::string_view rel(file);
        if (rel.starts_with(root)) rel.remove_prefix(root.size());
        const auto slash = rel.find('/');
        std::string top(rel.substr(0, slash == std::string_view::npos ? rel.size() : slash + 1));
        if (!top.empty() && std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(std::move(top));
    }
    std::sort(tops.begin(), tops.end());
    return tops;
}

}  // namespace

// Works out the full closure of every other installed package, so packages that need p only
// through another package count too. A package whose record has no depends list yields no closure
// and is skipped.
std::vector<std::string> needed_by(const package_info::package& p) {
    std::vector<std::string> names;
    for (const auto& entry : local_database::load_installed()) {
        if (entry.id == p.id) continue;
        const auto q = local_database::load_one_package(entry.id);
        const auto closure = package_installer::calculate_dependencies(q);
        if (closure && std::find(closure->begin(), closure->end(), p.id) != closure->end())
            names.push_back(q.name && !q.name->empty() ? std::string(package_info::text_of(q.name))
                                                       : "#" + std::to_string(entry.id));
    }
    std::sort(names.begin(), names.end(), name_before);
    return names;
}

package_details details_of(const package_info::package& p) {
    package_details d;
    d.dependencies = names_of(p.depends);
    d.conflicts = names_of(p.conflicts);
    // A package that is not installed keeps an empty list of top folders.
    if (local_database::is_package_installed_id(p.id)) d.top_folders = top_folders(p.id);
    d.needed_by = needed_by(p);
    return d;
}

}  // namespace operations
