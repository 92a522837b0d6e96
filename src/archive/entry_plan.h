#pragma once
// The first pass of an extraction: every header of the archive read and
// checked before anything is written, so that an archive with one bad entry is
// refused as a whole instead of half unpacked.
#include "archive/archive_library.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace m_unzip::detail {

enum class entry_kind { file, directory, symlink };

struct planned_entry {
    std::string path;         // normalized, relative to the package folder
    entry_kind kind = entry_kind::file;
    std::string link_target;  // symlinks only: the target as written to disk
    std::uint64_t declared_size = 0;

    bool operator==(const planned_entry&) const = default;
};

struct plan_rules {
    std::optional<std::string> protected_path;  // normalized; nothing may land in or replace it
    std::size_t max_path_length = 0;            // of the normalized relative path
    std::uint64_t max_total_bytes = 0;          // sum of the declared sizes
};

// One header checked on its own: type, name, link target, protected folder.
std::optional<planned_entry> plan_entry(archive_entry* entry, const plan_rules& rules, std::string* why);

// Every header of the archive in order (the data is skipped), or nothing when
// a header is damaged or refused.
std::optional<std::vector<planned_entry>> plan_entries(archive* reader, const plan_rules& rules,
                                                       std::string* why);

// The entries against each other: no name twice (folders excepted), nothing
// below a file or a link of the same archive.
bool check_entry_set(const std::vector<planned_entry>& entries, std::string* why);

// The entries against what is on disk below root_fd: no existing link or file
// on the way to an entry, no folder where a file or link goes, no file or link
// where a folder goes.
bool check_against_disk(int root_fd, const std::vector<planned_entry>& entries, std::string* why);

}  // namespace m_unzip::detail
