#pragma once
// The installed copy of a package, set aside during an upgrade so that a
// failure (or a crash) before the new copy is complete can put it back.
//
// Layout below the package directory: data/backup/<id>/files/<path relative
// to the package directory> for each installed file or link, and
// data/backup/<id>/list.lst for the installed-files list. Files are moved,
// not copied: the folder is on the same file system, so each is a rename.
#include <cstdint>
#include <string>

namespace old_copy {

// Moves the package's listed files and its list into the backup folder.
// False when something could not be moved; what was moved is put back. The
// moves are not flushed: the caller sets aside every old copy of one
// installation, then flushes the file system once before it extracts.
bool set_aside(std::int32_t id, const std::string& backup_rel);
// True when the old copy's list has reached the backup folder: the list is
// moved last, so every file of the old copy is set aside.
bool set_aside_complete(const std::string& backup_rel);
// Moves everything in the backup folder back into place and removes it.
void put_back(std::int32_t id, const std::string& backup_rel);
// Deletes the backup folder.
void discard(const std::string& backup_rel);

}  // namespace old_copy
