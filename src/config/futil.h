#pragma once
// File utilities shared by everything that writes the client's own files.
//
// Every rewrite of a database or settings file goes through
// atomic_write_file: the new content is written to a temporary file in the
// same folder, flushed to disk, and renamed over the old file, and the folder
// is flushed after the rename. A crash or a full disk therefore leaves either
// the old file or the new one, never a truncated mix.
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace futil {

enum class durability {
    flushed,   // on disk when the call returns
    deferred,  // the caller flushes later with sync_filesystem_of
};

// False (and the old file untouched) when any step fails.
bool atomic_write_file(const std::string& path, const std::string& content, mode_t mode = 0644,
                       durability when = durability::flushed);

// The two halves of an atomic rewrite, for callers that replace many files
// with one flush between writing and renaming (flush_filesystem_of, then
// std::rename of each): the content in a new temporary file beside path,
// unflushed; its name, or nothing (and no file) when it could not be written.
std::optional<std::string> write_temporary_beside(const std::string& path, const std::string& content,
                                                  mode_t mode = 0644);
// A file that does not exist yet, written in place and unflushed: nothing
// names it yet, so a torn write harms nobody. False (and no file) on failure,
// also when path exists.
bool write_new_file(const std::string& path, const std::string& content, mode_t mode = 0644);

// Flushes everything written to the file system that holds path (syncfs).
bool sync_filesystem_of(const std::string& path);

// Whole file, or nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path);
// At most max_bytes; nothing when the file is larger or unreadable.
std::optional<std::string> read_file_limited(const std::string& path, std::size_t max_bytes);

// Deletes each file (unlink: a folder stays), several at a time when there
// are many. A file system that discards the blocks of each file as it frees
// them makes every deletion wait for the device, and those waits overlap: a
// package of 50 files of 20 kB went 40% faster with four at a time. Whether
// each one went, by position.
std::vector<bool> remove_files(const std::vector<std::string>& paths);
// The same for whole folders, each deleted with all it holds, by one thread.
void remove_trees(const std::vector<std::string>& folders);
// One folder with all it holds, its files several at a time (links are
// removed, never followed).
void remove_tree(const std::string& folder);

// fsync of a folder, so that a rename inside it survives a power cut.
bool sync_directory(const std::string& dir);

bool file_exists(const std::string& path);

// Why writing path failed, for a reason: "no space left on the device
// holding PATH" for a full disk or quota, otherwise "cannot write PATH" and
// the system's words for err (none when err is 0).
std::string write_failure_text(const std::string& path, int err);

// The name of the file that a temporary file of atomic_write_file or
// write_temporary_beside was for, when name (without its folder) has exactly
// their form: that name, ".tmp." and six letters or digits. Nothing
// otherwise. A writer killed between writing and renaming leaves such a file.
std::optional<std::string> temporary_target(std::string_view name);

}  // namespace futil
