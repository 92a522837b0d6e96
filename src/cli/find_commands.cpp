// The commands that find and show packages: list, info and search.
#include <iostream>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/diagnostics.h"
#include "cli/package_json.h"
#include "config/config.h"
#include "operations/operations.h"
#include "packages/catalogue_names.h"
#include "packages/catalogue_search.h"
#include "packages/local_database.h"
#include "packages/missing_dependencies.h"
#include "text/string_helpers.h"

namespace cli {

namespace {

using package_info::text_of;

// The same text explains a missing catalogue in list, info and search.
const std::string no_catalogue = "no catalogue yet: run 'cvpm update'";

using string_helpers::shown_text;

// Names and folders come from the catalogue and from archives.
std::string listed_or_none(const std::vector<std::string>& names) {
    // An empty list prints as "none" instead of a blank field.
    if (names.empty()) return "none";
    std::vector<std::string> shown;
    for (const auto& n : names) shown.push_back(shown_text(n));
    return string_helpers::concat_array(shown);
}

// The installed version and the upgradable flag of a row, in the form package_object takes.
install_state state_of(const operations::list_row& row) { return {row.installed_version, row.upgradable}; }

// What an installed package needs that is not installed, by name.
std::vector<std::string> missing_of(const package_info::package& p,
                                    const std::vector<package_info::bare_package>& installed) {
    return local_database::dependency_names(local_database::missing_dependencies(p, installed));
}

name_index index_rows(const std::vector<operations::list_row>& rows) {
    name_index names;
    // emplace keeps the first name seen for an id.
    for (const auto& r : rows) names.emplace(r.id, r.name);
    return names;
}

// The first line of a description, for one-line rows.
std::string first_line(std::string_view text) {
    // Without a line feed, find gives npos and substr keeps the whole text.
    return std::string(string_helpers::trim(text.substr(0, text.find('\n'))));
}

std::vector<std::string> split_words(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    for (const auto& a : args) {
        std::size_t k = 0;
        while (k < a.size()) {
            // Words are split on spaces and tabs inside each argument: {"csv  parser", "x"} gives
            // "csv", "parser" and "x". An argument of blanks alone gives none.
            const auto start = a.find_first_not_of(" \t", k);
            if (start == std::string::npos) break;
            const auto end = a.find_first_of(" \t", start);
            words.push_back(a.substr(start, end == std::string::npos ? std::string::npos : end - start));
            k = end == std::string::npos ? a.size() : end;
        }
    }
    return words;
}

// The rows of the packages that "cvpm upgrade" would upgrade, each once, by
// the same rule that picks them there.
std::vector<operations::list_row> upgradable_rows(std::vector<operations::list_row> rows) {
    const auto ids = local_database::upgradable_ids();
    std::unordered_set<std::int32_t> wanted(ids.begin(), ids.end());
    // erase returns 0 both for an id that is not upgradable and for a second row with an id
    // already taken, so each wanted id keeps its first row, in row order.
    std::erase_if(rows, [&](const operations::list_row& r) { return wanted.erase(r.id) == 0; });
    return rows;
}

int list_upgradable(bool as_json) {
    // As the whole list does: no catalogue is explained, and is no failure.
    auto rows = operations::list_rows(false);
    if (!rows) {
        say(no_catalogue);
        // JSON output still prints an empty array, so a script can always parse it.
        if (as_json) print_json(json::array());
        return exit_ok;
    }
    const auto names = index_rows(*rows);
    const auto upgradable = upgradable_rows(std::move(*rows));
    if (as_json) {
        auto doc = json::array();
        for (const auto& r : upgradable) doc.push_back(package_object(r.record, state_of(r), names));
        print_json(doc);
        return exit_ok;
    }
    std::cout << "Upgradable Packages\n";
    // The available version always shows: it is what the upgrade brings,
    // even when its text is the installed one.
    for (const auto& r : upgradable)
        std::cout << operations::list_row_text(r, operations::available_shown::always) << "\n";
    // The header is still printed; the explanation goes to standard error.
    if (upgradable.empty()) say("no installed package has a newer release");
    return exit_ok;
}

}  // namespace

int list_command(bool only_installed, bool only_upgradable, bool as_json) {
    // only_upgradable takes precedence over only_installed.
    if (only_upgradable) return list_upgradable(as_json);
    if (!as_json) {
        const int status =
            run_operation(only_installed ? operations::op_list_installed : operations::op_list, std::nullopt);
        // The list operation succeeds even then; an empty list needs explaining.
        if (status == exit_ok && !catalogue_names::catalogue_exists()) say(no_catalogue);
        return status;
    }
    auto rows = operations::list_rows(false);
    // Without a catalogue, JSON prints an empty array and the command still succeeds.
    if (!rows) say(no_catalogue);
    auto doc = json::array();
    if (rows) {
        const auto names = index_rows(*rows);
        const auto installed = local_database::load_installed();
        for (const auto& r : *rows) {
            // The installed-only filter is applied here for JSON; missing_dependencies is added
            // only to installed rows.
            if (only_installed && !r.installed_version) continue;
            auto object = package_object(r.record, state_of(r), names);
            if (r.installed_version) object["missing_dependencies"] = missing_of(r.record, installed);
            doc.push_back(std::move(object));
        }
    }
    print_json(doc);
    return exit_ok;
}

int info_command(const std::optional<std::string>& name, bool as_json) {
    if (!as_json) {
        // In text mode the info operation prints first; with a name, the details below are
        // appended to its output.
        const int status = run_operation(operations::op_info, name);
        if (status != exit_ok || !name) return status;
    }
    // With no name, JSON gives a summary; username is null when none is set.
    if (!name) {
        const auto& s = config::current();
        json doc;
        doc["available_packages"] = local_database::get_available_count();
        doc["installed_packages"] = local_database::get_installed_count();
        doc["server"] = string_helpers::shown_url(s.base_url.value_or(""));
        doc["username"] = s.username ? json(*s.username) : json(nullptr);
        print_json(doc);
        return exit_ok;
    }
    const auto id = local_database::get_package_id(*name);
    if (id < 0) return json_error(operations::unknown_package_reason(*name));
    const auto p = local_database::load_one_package(id);
    const auto details = operations::details_of(p);
    const auto installed = local_database::load_installed();
    const bool is_installed = local_database::is_package_installed_id(p.id, installed);
    // Missing dependencies are worked out only for an installed package.
    const auto missing = is_installed ? missing_of(p, installed) : std::vector<std::string>{};
    if (!as_json) {
        std::cout << "\nDependencies: " << listed_or_none(details.dependencies);
        if (!missing.empty()) std::cout << "\nMissing: " << string_helpers::concat_array(missing);
        std::cout
                  << "\nConflicts: " << listed_or_none(details.conflicts)
                  << "\nHomepage: " << (text_of(p.homepage).empty() ? std::string("none") : shown_text(text_of(p.homepage)))
                  << "\nLicence: " << (p.license != -1 ? std::to_string(p.license) : std::string("none given"))
                  << "\nInstalled files: " << listed_or_none(details.top_folders)
                  << "\nNeeded by: " << listed_or_none(details.needed_by) << "\n";
        return exit_ok;
    }
    const auto entry = local_database::get_installed_pkg(p.id);
    install_state state;
    // An id of -1 means the package is not installed, and the default state is kept.
    if (entry.id != -1) {
        state.installed_version = std::string(text_of(entry.version));
        state.upgradable = local_database::update_available_for_package_obj(p);
    }
    name_index names;
    // Only the relations need names; looking up those few is cheaper than
    // reading the whole catalogue.
    for (const auto* ids : {&p.depends, &p.conflicts})
        if (*ids)
            for (const auto dep : **ids) names.emplace(dep, local_database::get_package_names({dep}).front());
    json doc = package_object(p, state, names);
    doc["top_folders"] = details.top_folders;
    doc["needed_by"] = details.needed_by;
    if (is_installed) doc["missing_dependencies"] = missing;
    print_json(doc);
    return exit_ok;
}

int search_command(const std::vector<std::string>& args, bool as_json) {
    const auto words = split_words(args);
    const auto rows = operations::list_rows(false);
    if (!rows) {
        // Unlike list, search treats a missing catalogue as a failure.
        return as_json ? json_error(no_catalogue) : fail(no_catalogue);
    }
    std::vector<package_info::package> catalogue;
    catalogue.reserve(rows->size());
    for (const auto& r : *rows) catalogue.push_back(r.record);
    const auto found = catalogue_search::search(catalogue, words);

    if (as_json) {
        const auto names = index_rows(*rows);
        auto doc = json::array();
        // found holds indices into catalogue, which was filled in row order, so they index rows
        // directly.
        for (const auto k : found) doc.push_back(package_object((*rows)[k].record, state_of((*rows)[k]), names));
        print_json(doc);
        return exit_ok;
    }
    if (found.empty()) {
        std::string asked;
        // The words are joined with single spaces, so the arguments "a\tb" show as "a b".
        for (const auto& w : words) asked += (asked.empty() ? "" : " ") + w;
        say("no package matches " + asked + "; 'cvpm list' shows them all");
        return exit_ok;
    }
    // The rows of the list report, each with the first line of its description.
    for (const auto k : found) {
        const auto& r = (*rows)[k];
        std::cout << operations::list_row_text(r);
        const auto about = first_line(text_of(r.record.description));
        // A description with an empty first line adds nothing after the row.
        if (!about.empty()) std::cout << "  " << shown_text(about);
        std::cout << "\n";
    }
    return exit_ok;
}

}  // namespace cli
