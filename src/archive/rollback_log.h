#pragma once
// What an extraction changed below the package folder, so that a failure
// halfway (a damaged entry, a full disk, the size limit) can put everything
// back: folders it created are removed again, files and links it created are
// deleted, and files and links it replaced come back from where they were
// displaced to. An extraction that completes drops the displaced files.
//
// "Displaced" is this log's own word: what an extraction moves out of the way
// of an entry it writes. It is not an upgrade's old copy of a package
// (operations/old_copy.h), which is set aside whole before any extraction.
//
// Replaced files are moved, not copied, into one hidden folder, the
// displaced-files folder, created below the package folder on the first
// replacement (same file system, so a rename), named ".cvpm-unzip-" and six
// random characters, by the caller when its journal records the name; the
// extraction refuses any entry with that prefix, so no archive can plant one.
// Everything works relative to the package folder's descriptor on paths
// already checked to contain no links.
//
// A process that dies half-way cannot roll back, so the folder also holds a
// manifest, "set-aside.lst" (its name on disk stays what it has always been,
// so that a folder left by an earlier release still recovers): one line per replaced entry, "<name in the
// folder> <path relative to the package folder>", flushed before the entry is
// moved. The next operation reads it to put the user's files back
// (recover_displaced).
#include "archive/archive_handles.h"

#include <string>
#include <string_view>
#include <vector>

namespace m_unzip::detail {

extern const char* const displaced_manifest;
inline constexpr std::string_view displaced_prefix = ".cvpm-unzip-";
inline constexpr std::size_t displaced_suffix_length = 6;
// displaced_suffix_length random lower-case letters and digits.
std::string random_suffix();

class rollback_log {
public:
    // displaced_folder: the displaced-files folder to use (see unzip_limits);
    // empty for a fresh one.
    rollback_log(int root_fd, std::string displaced_folder)
        : root_fd_(root_fd), wanted_name_(std::move(displaced_folder)) {}
    ~rollback_log();  // rolls back unless committed
    rollback_log(const rollback_log&) = delete;
    rollback_log& operator=(const rollback_log&) = delete;

    // Creates the missing folders on the way to path (path itself too when
    // include_last), each recorded; an existing one must be a real folder.
    bool make_folders(const std::string& path, bool include_last, std::string* why);

    // Frees path for a new file or link: an existing file or link is displaced,
    // otherwise the new one is recorded for deletion on rollback.
    bool clear_slot(const std::string& path, std::string* why);
    // Records a new file or link that was put at path without displacing
    // anything (a move that refuses to replace): deleted on rollback.
    void note_created(const std::string& path);

    // True when path is the displaced-files folder or lies below it.
    bool is_reserved(const std::string& path) const;

    void rollback();
    void commit();

private:
    enum class step_kind { created_folder, created_entry, replaced_entry };
    struct step {
        step_kind kind;
        std::string path;
        std::string displaced_as;  // replaced_entry: name inside the displaced-files folder
    };

    bool open_displaced_folder(std::string* why);
    bool note_displaced(const std::string& displaced_as, const std::string& path, std::string* why);
    void remove_displaced_folder();

    int root_fd_;
    unique_fd displaced_fd_;
    unique_fd manifest_fd_;
    std::string wanted_name_;
    std::string displaced_name_;
    std::vector<step> steps_;
    unsigned next_displaced_ = 0;
    bool finished_ = false;
};

}  // namespace m_unzip::detail
