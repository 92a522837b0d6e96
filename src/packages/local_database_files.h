#pragma once
// Paths and whole-file reads shared by the local database's sources.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "packages/local_database.h"
#include "packages/package_info.h"

namespace local_database {

struct read_pass::memo {
    std::unordered_map<std::int32_t, package_info::package> records;
    std::unordered_map<std::int32_t, std::vector<std::string>> lists;
    std::unordered_map<std::string, std::optional<std::string>> templates;
};

}  // namespace local_database

namespace local_database::detail {

// The read pass open on this thread (read_pass), or nullptr.
read_pass::memo* open_read_pass();
// A list of id is written or deleted: a read pass forgets what it read.
void forget_list(std::int32_t id);

// <data folder>/<name>; the data folder is created when missing.
std::string data_file_path(std::string_view name);
// <data folder>/<id>.json
std::string record_file_path(std::int32_t id);
// The undamaged entries of <data folder>/<stem>.csv; empty when it is missing.
std::vector<package_info::bare_package> read_index_file(std::string_view stem);

// The lines of an installed-files list, without their surrounding blanks;
// empty when the list cannot be read.
std::vector<std::string> read_files_list(const std::string& path);

// Id of the first entry of index whose record's name matches name; each record
// file is read at most once. -1 when none matches.
std::int32_t find_package_id(std::string_view name,
                             const std::vector<package_info::bare_package>& index);

}  // namespace local_database::detail
