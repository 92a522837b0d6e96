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

// False, with the reason in why, at the first problem; archives written before
// it stay.
bool build_repository(const std::filesystem::path& source, const std::filesystem::path& out,
                      std::string* why = nullptr);

// The folder below `out` that a web server publishes.
std::filesystem::path published_dir(const std::filesystem::path& out);

// The metadata files, each replaced whole. write_index adds to every record
// the "sha256" of the archive its "url" names in the published folder, and
// writes the gzipped copy and the login test's answer beside the index. Each
// is false, with the reason in why, when a file could not be written.
bool write_index(const std::filesystem::path& out, nlohmann::ordered_json records,
                 std::string* why = nullptr);
bool write_restricted_list(const std::filesystem::path& out, std::vector<std::string> urls,
                           std::string* why = nullptr);
bool write_users(const std::filesystem::path& out, const tool_common::users_table& users,
                 std::string* why = nullptr);

}  // namespace repo_tool
