#pragma once
// The installed copy of a package, set aside during an upgrade so that a
// failure (or a crash) before the new copy is complete can put it back.
//
// Layout below the package directory: data/backup/<id>/files/<path relative
// to the package directory> for each installed file or link, and
// data/backup/<id>/list.lst for the installed-files list. Files are moved,
// not copied: the folder is on the same file system, so each is a rename.
#include <cstdint>
#include <memory>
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
// Deletes the backup folder of a unit that has committed: on the open
// discard_thread of this thread when there is one, at once otherwise.
void discard_committed(const std::string& backup_rel);

// For an operation of many units (an upgrade of everything): while it is
// open on the operation's thread, the old copies of committed units are
// deleted on a thread of its own, alongside the next unit's downloads and
// extraction, instead of holding it up. Closing it waits until every one
// has gone and then removes data/backup when it is empty. Close it before
// the journal is let go: a folder left in data/backup without a journal
// would be taken for the old copy of a later upgrade of the same package.
// A process that dies meanwhile leaves them to recovery, which removes the
// old copies of a settled journal.
class discard_thread {
public:
    discard_thread();
    ~discard_thread();
    discard_thread(const discard_thread&) = delete;
    discard_thread& operator=(const discard_thread&) = delete;

    struct state;

private:
    std::unique_ptr<state> state_;
};

}  // namespace old_copy
