#pragma once
// How a recorded installation plan (operations/journal.h) ends: committed
// once every package is extracted, undone after a failure or a crash, or
// extracted again after a crash from archives that are still intact; and the
// checks that a plan read back from the journal must pass before any of that
// acts on it.
#include <string>
#include <vector>

#include "operations/journal.h"

namespace journal {

// Every package of the plan is extracted (unflushed): flushes them, registers
// them all in one write and lets the old copies go. False, with the plan
// still recorded and *why (when given) saying what failed, when the flush or
// a write failed.
bool commit_plan(const plan& p, std::string* why);

// Moves the user's files that the plan keeps out of the way (kept_name),
// those not moved yet. False when one could not be moved.
bool keep_user_files(const plan& p);

// Takes away what the plan created and puts the old copies and their
// registry entries back, flushed; the journal is left to the caller. False
// when the registry could not be written or the flush failed: the journal
// must then stay, so that the next operation undoes the plan again.
// after_crash: an extraction may have been cut off half-way.
bool undo_plan(const plan& p, bool after_crash = false);

// After a crash: extracts the whole plan again from its archives and commits
// it. False, having done nothing that undo_plan does not take away, when an
// archive is gone or changed or an old copy was not wholly set aside.
bool redo_plan(const plan& p);

// True when every entry of a plan read back from the journal names only what
// such a plan may touch: ids that are package ids, each once; an old copy's
// backup folder derived from its id; a displaced-files folder of the
// extraction's own form; created paths that are plain relative paths outside the data
// folder, among the entries that the package's archive (when intact) or its
// staging folder (when still there) names; kept paths among the created.
bool plan_checks(const plan& p);

// The created paths of e that recovery may delete: those its archive, still
// intact, or its staging folder name. Without either, none.
std::vector<std::string> vouched_created(const plan_entry& e);

}  // namespace journal
