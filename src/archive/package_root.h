#pragma once
// The steps that an extraction straight from the archive and an extraction
// through a staging folder share: the package folder opened once, the rules
// every entry is held to, the first pass over the headers and the list that
// makes the files count. Private to src/archive.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/archive_handles.h"
#include "archive/beneath.h"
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

// Where the second pass writes an entry: a name in a folder already open.
struct entry_slot {
    int folder_fd = -1;
    std::string name;
    std::string folder_path;  // absolute, no final "/": for messages only
};

// The second pass: reads the archive behind archive_fd again, holds each
// header to the plan made by the first pass (an archive that changed in
// between is refused), and writes each file and link into the slot that
// slot_of(i) gives, after prepare(i) has made room for it (folders made, the
// slot cleared). A folder entry only gets prepare(i). A file is created new
// (never over anything, never through a link) with the archive's permission
// bits less set-id and sticky, and the umask applied. With start_writeback,
// each file's data is handed to the disk as soon as the file is complete, so
// that the caller's one flush at the end finds little left to write.
bool write_planned_entries(int archive_fd, const std::vector<planned_entry>& plan, const plan_rules& rules,
                           const std::function<bool(std::size_t i)>& prepare,
                           const std::function<bool(std::size_t i, entry_slot& slot)>& slot_of,
                           bool start_writeback, std::string* why);

// Both passes in one, for an extraction into a folder of the caller's own
// (staging) that nothing else reads until it is complete: each header is
// held to the rules as it comes and its data written at once into the slot
// that slot_of(i) gives, and the entries are checked against each other at
// the end. The plan, or nothing with the reason; whatever was written by
// then is the caller's to delete. Where a refusal must come before the
// first write (the package folder itself), read_plan and
// write_planned_entries make two passes instead, and the first reads the
// whole archive when its entries carry data descriptors (libarchive then
// finds each entry's end by reading through its data).
std::optional<std::vector<planned_entry>> plan_and_write_entries(
    int archive_fd, const plan_rules& rules, const std::function<bool(std::size_t i, entry_slot& slot)>& slot_of,
    bool start_writeback, std::string* why);

// The folders of one extraction or placement below root: each made through
// the rollback log (and checked to be a real folder) and opened once,
// however many entries it receives. Within one extraction nothing but the
// extraction itself changes them.
class entry_folders {
public:
    entry_folders(const package_root& root, rollback_log& log) : root_(root), log_(log), fds_(root.fd.get()) {}

    // A folder entry: the folder and those on the way to it made when missing.
    bool make(const std::string& path, std::string* why);
    // The slot of a file or link at path, its folder made when missing.
    bool slot_for(const std::string& path, entry_slot& slot, std::string* why);

private:
    void note_made(const std::string& folder);

    const package_root& root_;
    rollback_log& log_;
    folder_fds fds_;
    std::unordered_set<std::string> made_;
};

// Every entry of the plan is in place below root: writes the installed-files
// list and lets the rollback log go.
bool finish_extraction(const package_root& root, const std::vector<planned_entry>& plan,
                       const std::string& list_path, futil::durability durability, rollback_log& log,
                       std::string* why);

bool fail(std::string* why, std::string text);
std::nullopt_t none(std::string* why, std::string text);
std::string archive_error(archive* a, const char* fallback);

}  // namespace m_unzip::detail
