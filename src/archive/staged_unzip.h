#pragma once
// An archive extracted ahead of its installation, into a private staging
// folder, and later moved into the package folder by renames.
//
// An installation of several packages stages each archive as it arrives,
// while the others still download, so that an archive the extraction refuses
// (a bad name, a zip bomb, damaged data) fails before any installed file is
// touched. Staging holds an entry to every rule that depends on the archive
// alone (names, the protected folder, path lengths, sizes, the entries against
// each other, the data reading through); what is on disk is judged when the
// entries are moved into place, because by then the installation may have set
// old copies aside and put earlier packages in place.
//
// Staging reads the archive once, checking each entry as it writes it: the
// folder is private, so an archive refused half-way harms nothing, and the
// folder goes with the refusal. (An extraction straight into the package
// folder must refuse before its first write, and reads the archive twice.)
//
// The staging folder is flat: entry k of the archive is the file or link
// named k, so its depth never adds to an entry's path. Folders are made when
// the entries are moved. Beside them, "entries.lst" names the files and links
// placing creates, one relative path per line: after a crash it tells the
// journal's recovery which paths the installation could have made, a record
// of its own apart from the journal.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/unzip.h"

namespace m_unzip {

struct staged_entry {
    std::string path;     // relative to the package folder, normalized
    bool folder = false;  // a folder entry: made on placing, nothing staged
    bool link = false;
};

// Owns the staging folder and removes it, with whatever is left in it.
class staged_archive {
public:
    staged_archive(std::string archive_path, std::string folder, std::vector<staged_entry> entries)
        : archive_path_(std::move(archive_path)), folder_(std::move(folder)), entries_(std::move(entries)) {}
    ~staged_archive();
    staged_archive(staged_archive&& other) noexcept;
    staged_archive& operator=(staged_archive&& other) noexcept;
    staged_archive(const staged_archive&) = delete;
    staged_archive& operator=(const staged_archive&) = delete;

    const std::string& archive_path() const { return archive_path_; }
    const std::string& folder() const { return folder_; }  // ends in "/"; empty once moved from
    // The folder, for the caller to delete: no longer deleted here.
    std::string take_folder() { return std::exchange(folder_, {}); }
    const std::vector<staged_entry>& entries() const { return entries_; }
    // What the staging wrote, once it has read the whole archive.
    void set_entries(std::vector<staged_entry> entries) { entries_ = std::move(entries); }
    // The files and links, in archive order: what placing creates.
    std::vector<std::string> paths() const;

private:
    std::string archive_path_;
    std::string folder_;
    std::vector<staged_entry> entries_;
};

// Extracts the archive into staging_dir, a folder this call creates (mode
// 0700; it must not exist), under the rules of an extraction into
// package_dir with protected_dir guarded. Nothing, with the reason, when the
// archive is refused; the staging folder is then gone.
std::optional<staged_archive> stage(const std::string& archive_path, const std::string& staging_dir,
                                    const std::string& package_dir, const std::string& protected_dir,
                                    const unzip_limits& limits, std::string* why);

// The paths "entries.lst" of a staging folder names; nothing when it cannot
// be read (the folder is gone, or it is not a real folder or file).
std::optional<std::vector<std::string>> staged_paths_of(const std::string& staging_dir);

// Moves the staged entries into package_dir and writes the installed-files
// list, with the guarantees of unzip: checked against the disk first, all or
// nothing, replaced files and links displaced and dropped only on success.
// When the staging folder lies on another file system than the package
// folder, extracts from the archive instead. 1 on success, 0 otherwise.
int place(const staged_archive& staged, const std::string& package_dir, const std::string& list_path,
          const std::string& protected_dir, const unzip_limits& limits, std::string* why);

}  // namespace m_unzip
