#pragma once
// A small journal that makes each installation, upgrade and removal
// all-or-nothing across crashes.
//
// Before any installed file is touched, the whole operation is written to
// "journal.json" in the data folder and flushed: every package of the closure
// with its archive, what its extraction will create, and, for a package that
// was installed before, where its old copy is set aside. When the operation
// is complete the journal is cleared. If the process dies in between, the
// next operation that changes the database finds the journal and finishes the
// whole closure (from the archives, when every one is still intact) or undoes
// it (old copies put back), so a closure is either fully installed or absent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/futil.h"
#include "operations/report.h"
#include "packages/package_info.h"

namespace journal {

enum class step_kind { plan, remove, flags };

struct plan_entry {
    std::string name;
    package_info::bare_package entry;  // what the package is installed as
    std::string archive;
    std::string archive_sha256;
    std::vector<std::string> created;  // relative paths the extraction makes that were not on disk before
    std::optional<package_info::bare_package> old_entry;  // installed before: its registry entry
    std::string backup;  // installed before: where its old copy is set aside (relative)
    std::string staging;    // the folder the archive was staged in, which lists what placing creates
    std::string set_aside;  // the extraction's set-aside folder (m_unzip::new_set_aside_name)
    // Files of the user's (no package lists them) at paths of created, moved
    // aside to PATH.cvpm-old before the extraction (relative paths).
    std::vector<std::string> kept;
};
struct plan {
    std::string name;     // the package asked for, for the message
    bool upgrade = false;  // for the message
    std::vector<plan_entry> packages;  // in installation order
};

struct removed_package {
    std::string name;
    package_info::bare_package entry;
};

struct step {
    step_kind kind = step_kind::flags;
    std::string name;                  // remove: for the recovery message
    package_info::bare_package entry;  // remove: the package being removed
    std::vector<removed_package> removed;  // remove: every package of the unit, entry's first
    std::optional<plan> whole;         // plan
    // The journal did not parse, or its entries did not check: nothing it
    // names is acted on, only the flags are rebuilt.
    bool damaged = false;
};

// Records the plan, flushed. False when it could not be written; the caller
// must then not touch any file.
bool begin_plan(const plan& p);
// Records the removal of one package or several as one unit, flushed. (A
// journal without "packages", from an older release, names one package.)
bool begin_removal(const std::vector<removed_package>& packages);
// The step is complete. The journal then only notes that the flags file
// still has to be rebuilt, until flags_done(). Deferred when losing the
// record does no harm: the next operation then settles the step again.
bool finish(futil::durability when = futil::durability::flushed);
void flags_done();

std::optional<step> pending();

// Every package of the plan is extracted (unflushed): flushes them, registers
// them all in one write and lets the old copies go. False, with the plan
// still recorded and *why (when given) saying what failed, when the flush or
// a write failed.
bool commit_plan(const plan& p, std::string* why);

// Moves the user's files that the plan keeps out of the way (kept_name),
// those not moved yet. False when one could not be moved.
bool keep_user_files(const plan& p);

// The set-aside folders of the plan's extractions.
std::vector<std::string> set_aside_folders(const plan& p);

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

// Completes or rolls back an unfinished step, reporting one status line when
// there was one. A plan is completed only from archives that still lie in the
// private downloads folder with their recorded SHA-256. Leftover downloads
// and staging folders are deleted. Call with the database lock held.
void recover(const operations::report_fn& report);

// The backup folder of an old copy of id, relative to the package directory.
std::string backup_folder(std::int32_t id);

// Where a user's file at rel (relative to the package directory) is kept
// when an installation forced over it.
std::string kept_name(const std::string& rel);

// True when every entry of a plan read back from the journal names only what
// such a plan may touch: ids that are package ids, each once; an old copy's
// backup folder derived from its id; a set-aside folder of the extraction's
// own form; created paths that are plain relative paths outside the data
// folder, among the entries that the package's archive (when intact) or its
// staging folder (when still there) names; kept paths among the created.
bool plan_checks(const plan& p);

// The created paths of e that recovery may delete: those its archive, still
// intact, or its staging folder name. Without either, none.
std::vector<std::string> vouched_created(const plan_entry& e);

}  // namespace journal
