#pragma once
// Builds a repository folder (layout in tools/common/repository_layout.h) from
// a folder of package sources: one sub-folder per package (see
// package_source.h) and, optionally, a users.json with the accounts.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/common/users_file.h"

namespace repo_tool {

// False, with err set, at the first problem; archives written before it stay.
bool build_repository(const std::filesystem::path& source, const std::filesystem::path& out,
                      std::string& err);

// The three metadata files, each replaced whole.
bool write_index(const std::filesystem::path& out, const nlohmann::ordered_json& records,
                 std::string& err);
bool write_restricted_list(const std::filesystem::path& out, std::vector<std::string> urls,
                           std::string& err);
bool write_users(const std::filesystem::path& out, const tool_common::users_table& users,
                 std::string& err);

}  // namespace repo_tool
