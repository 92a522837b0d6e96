#pragma once
// What an extraction changed below the package folder, so that a failure
// halfway (a damaged entry, a full disk, the size limit) can put everything
// back: folders it created are removed again, files and links it created are
// deleted, and files and links it replaced come back from where they were set
// aside. An extraction that completes drops the set-aside copies.
//
// Replaced files are moved, not copied, into one hidden folder created below
// the package folder on the first replacement (same file system, so a rename),
// named ".cvpm-unzip-" and six random characters; the extraction refuses any
// entry below it. Everything works relative to the package folder's descriptor
// on paths already checked to contain no links.
//
// A process that dies half-way cannot roll back, so the folder also holds
// "set-aside.lst": one line per replaced entry, "<name in the folder> <path
// relative to the package folder>", flushed before the entry is moved. The
// next operation reads it to put the user's files back (restore_set_aside).
#include "archive/archive_handles.h"

#include <string>
#include <vector>

namespace m_unzip::detail {

extern const char* const set_aside_manifest;

class rollback_log {
public:
    explicit rollback_log(int root_fd) : root_fd_(root_fd) {}
    ~rollback_log();  // rolls back unless committed
    rollback_log(const rollback_log&) = delete;
    rollback_log& operator=(const rollback_log&) = delete;

    // Creates the missing folders on the way to path (path itself too when
    // include_last), each recorded; an existing one must be a real folder.
    bool make_folders(const std::string& path, bool include_last, std::string* why);

    // Frees path for a new file or link: an existing file or link is set aside,
    // otherwise the new one is recorded for deletion on rollback.
    bool clear_slot(const std::string& path, std::string* why);

    // True when path is the set-aside folder or lies below it.
    bool is_reserved(const std::string& path) const;

    void rollback();
    void commit();

private:
    enum class step_kind { created_folder, created_entry, replaced_entry };
    struct step {
        step_kind kind;
        std::string path;
        std::string backup;  // replaced_entry: name inside the set-aside folder
    };

    bool open_backup_folder(std::string* why);
    bool note_set_aside(const std::string& backup, const std::string& path, std::string* why);
    void remove_backup_folder();

    int root_fd_;
    unique_fd backup_fd_;
    unique_fd manifest_fd_;
    std::string backup_name_;
    std::vector<step> steps_;
    unsigned next_backup_ = 0;
    bool finished_ = false;
};

}  // namespace m_unzip::detail
