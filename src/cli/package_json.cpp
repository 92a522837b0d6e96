/*
 * Builds the ordered JSON objects that "list", "search" and "info" print. A name index from the
 * catalogue lets dependency and conflict ids be shown as names. Each object combines a catalogue
 * record with its install state, and print_json writes it to standard output. json_error uses the
 * same output for failures.
 */
#include "cli/package_json.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/diagnostics.h"
#include "text/string_helpers.h"

namespace cli {

namespace {

using package_info::text_of;

// A missing list becomes an empty array, not null, so scripts can always iterate over the member.
json texts(const package_info::text_list& list) {
    auto out = json::array();
    if (list)
        for (const auto& t : *list) out.push_back(t);
    return out;
}

json relations(const package_info::id_list& ids, const name_index& names) {
    auto out = json::array();
    if (ids)
        for (const auto id : *ids) {
            const auto it = names.find(id);
            // An id with no entry, or with an empty name, is shown as "#" plus the number; for
            // example, unknown id 7 gives "#7".
            out.push_back(it != names.end() && !it->second.empty() ? it->second : "#" + std::to_string(id));
        }
    return out;
}

}  // namespace

name_index index_names(const std::vector<package_info::package>& catalogue) {
    name_index names;
    // The first record of an id is the one every lookup finds.
    for (const auto& p : catalogue) names.emplace(p.id, std::string(text_of(p.name)));
    return names;
}

json package_object(const package_info::package& p, const install_state& state, const name_index& names) {
    json o;
    o["name"] = std::string(text_of(p.name));
    o["version"] = std::string(text_of(p.version));
    o["installed_version"] = state.installed_version ? json(*state.installed_version) : json(nullptr);
    o["upgradable"] = state.upgradable;
    o["id"] = p.id;
    o["date"] = std::string(string_helpers::trim(package_info::package_date_string(p)));
    o["description"] = std::string(text_of(p.description));
    o["homepage"] = std::string(text_of(p.homepage));
    // A license of -1 means none and becomes null; any other number is written as it is.
    o["license"] = p.license != -1 ? json(p.license) : json(nullptr);
    o["tags"] = texts(p.tags);
    o["languages"] = texts(p.languages);
    o["platforms"] = texts(p.platforms);
    o["dependencies"] = relations(p.depends, names);
    o["conflicts"] = relations(p.conflicts, names);
    // Derived from installed_version, so "installed" and "installed_version" never disagree.
    o["installed"] = state.installed_version.has_value();
    return o;
}

void print_json(const json& doc) {
    // Invalid UTF-8 from a record becomes U+FFFD rather than ending the program.
    std::cout << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
}

int json_error(const std::string& reason) {
    // The error object goes to standard output like normal results, and the caller returns
    // exit_failed as the process status.
    print_json(json{{"error", reason}});
    return exit_failed;
}

}  // namespace cli
