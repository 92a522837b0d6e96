#pragma once
// One package's source folder, as a repository author writes it:
//
//   <folder>/package.json   the package's record members, for example
//       { "_id": 102, "name": "matrixkit", "version": "1.2.0",
//         "description": "...", "homepage": "https://...", "date": [2024, 3, 1],
//         "license": 1, "tags": ["linear algebra"], "languages": ["Fortran"],
//         "platform": ["x64"], "dependencies": [103], "conflicts": [],
//         "url": "package/archives/matrixkit-1.2.0.zip",   (optional)
//         "restricted": true }                              (optional)
//   <folder>/files/...      the files to ship; their paths below files/ are
//                           the paths inside the archive.
//
//   <folder>/build.json     optional: sources to compile into a library that
//                           ships beside them (see package_build.h).
//
// "_id" (an integer) and "name" (a non-empty text) are required. Without "url"
// the archive goes to package/archives/<name>-<version>.zip. Any other member
// name is refused, so that a misspelt key ("platforms") cannot silently drop
// data from the index.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace repo_tool {

// What build.json asks for; paths are archive entry names.
struct build_step {
    std::vector<std::string> sources;  // compiled in this order
    std::string library;               // the static library made of them
    std::string modules;               // the folder for the Fortran module files
    std::vector<std::string> fortran_flags, c_flags;
};

struct package_source {
    std::int64_t id = 0;
    std::string name;
    std::string url;  // relative to the repository root
    bool restricted = false;
    // The index record, members in the order the client writes records.
    nlohmann::ordered_json record;
    // Archive entry name -> file on disk, sorted by entry name.
    std::vector<std::pair<std::string, std::filesystem::path>> files;
    // Modification time given to every archive entry: the package's date, so
    // that rebuilding an unchanged source gives identical archives.
    std::time_t mtime = 0;
    std::filesystem::path files_dir;       // <folder>/files
    std::vector<std::int64_t> depends;     // the record's dependencies
    std::optional<build_step> build;
};

// Nothing, with the reason in why, when the folder is not a package source
// as described above.
std::optional<package_source> read_package_source(const std::filesystem::path& folder,
                                                  std::string* why = nullptr);

// The index record's members in order; members absent from the source are
// written as the client's record writer writes an unset field (empty text,
// date 0-0-0, licence -1) except the lists, which stay absent.
nlohmann::ordered_json make_index_record(const nlohmann::json& members, const std::string& url);

// Midnight UTC of the date [y, m, d], or 1980-01-01 (the earliest time a zip
// entry can carry) when the date is missing or earlier.
std::time_t entry_time_for_date(const nlohmann::json& date);

}  // namespace repo_tool
