#pragma once
// The steps that an extraction straight from the archive and an extraction
// through a staging folder share: the package folder opened once, the rules
// every entry is held to, the first pass over the headers and the list that
// makes the files count. Private to src/archive.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_handles.h"
#include "archive/entry_plan.h"
#include "archive/rollback_log.h"
#include "config/futil.h"

namespace m_unzip::detail {

struct package_root {
    std::string real_path;    // symlinks resolved, ends in "/": what the disk writer gets
    std::string listed_path;  // as the caller named it, made absolute, ends in "/"
    unique_fd fd;
    std::optional<std::string> protected_path;
};

// Creates the package folder when missing; nothing, with the reason, when it
// cannot be opened.
std::optional<package_root> open_package_root(const std::string& package_dir, const std::string& protected_dir,
                                              std::string* why);

// What every entry is held to below this root: nothing in the protected
// folder, and both the path written and the path listed within PATH_MAX.
plan_rules rules_for(const package_root& root, std::uint64_t max_total_bytes);

// Every header of the archive behind fd, checked on its own and against the
// others; nothing, with the reason, when one is refused.
std::optional<std::vector<planned_entry>> read_plan(int fd, const plan_rules& rules, std::string* why);

// The installed-files list of the plan's files and links (the format is
// described in unzip.cpp).
std::string installed_files_list(const std::vector<planned_entry>& plan, const std::string& prefix);

// Copies the current entry's data from reader to disk, counting it against
// max_bytes, which holds even when a header understates the size.
bool copy_data(archive* reader, archive* disk, const std::string& target, std::uint64_t& written,
               std::uint64_t max_bytes, std::string* why);

// Writes the current entry, as planned, at target (an absolute path).
bool write_entry(archive* reader, archive* disk, archive_entry* entry, const planned_entry& plan,
                 const std::string& target, std::uint64_t& written, std::uint64_t max_bytes, std::string* why);

// The second pass: reads the archive behind archive_fd again, holds each
// header to the plan made by the first pass (an archive that changed in
// between is refused), and writes each file and link where target_of says,
// after prepare(i) has made room for it (folders made, the slot cleared). A
// folder entry only gets prepare(i).
bool write_planned_entries(int archive_fd, const std::vector<planned_entry>& plan, const plan_rules& rules,
                           const std::function<bool(std::size_t i)>& prepare,
                           const std::function<std::string(std::size_t i)>& target_of, std::string* why);

// Every entry of the plan is in place below root: writes the installed-files
// list and lets the rollback log go.
bool finish_extraction(const package_root& root, const std::vector<planned_entry>& plan,
                       const std::string& list_path, futil::durability durability, rollback_log& log,
                       std::string* why);

// A disk writer with libarchive's own guards: no "..", no writing through
// links, never over an existing file.
write_archive open_disk_writer(std::string* why);

bool fail(std::string* why, std::string text);
std::nullopt_t none(std::string* why, std::string text);
std::string archive_error(archive* a, const char* fallback);

}  // namespace m_unzip::detail
