#pragma once
// The JSON the command line prints for scripts. One package object serves
// list, info and search:
//
//   {"name": "mathkit", "version": "1.2.0", "installed_version": "1.1" | null,
//    "upgradable": false, "id": 1, "date": "2024-03-01", "description": "...",
//    "homepage": "...", "license": 3 | null, "tags": [...], "languages": [...],
//    "platforms": [...], "dependencies": ["blaslite"], "conflicts": [],
//    "installed": true}
//
// The first four members are those of the first "list --json" and keep their
// names and places, so that scripts written against it go on working. Texts
// carry no padding, versions and dates are strings, relations are names.
// Failures are {"error": "..."} on standard output with a non-zero status.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "packages/package_info.h"

namespace cli {

using json = nlohmann::ordered_json;

// Package names by id, to name dependencies and conflicts.
using name_index = std::unordered_map<std::int32_t, std::string>;
name_index index_names(const std::vector<package_info::package>& catalogue);

struct install_state {
    std::optional<std::string> installed_version;
    bool upgradable = false;
};

json package_object(const package_info::package& p, const install_state& state, const name_index& names);

// Prints doc indented by two, with a line end.
void print_json(const json& doc);
// Prints {"error": reason}; the failure status.
int json_error(const std::string& reason);

}  // namespace cli
