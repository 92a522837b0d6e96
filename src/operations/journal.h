#pragma once
// A small journal that makes each installation, upgrade and removal
// all-or-nothing across crashes.
//
// Before any installed file is touched, the whole operation is written to
// "journal.json" in the data folder and flushed: every package of the closure
// with its archive, what its extraction will create, and, for a package that
// was installed before, where its old copy is set aside. If the process dies
// before the operation is complete, the next operation that changes the
// database finds the journal and finishes the whole closure (from the
// archives, when every one is still intact) or undoes it (old copies put
// back), so a closure is either fully installed or absent. How a plan ends
// (committed, undone, extracted again) is in operations/plan_settle.h.
//
// The journal is always in one of these states:
//
//   none    no journal file: nothing is in progress.
//   plan    an installation or upgrade has begun (begin_plan) and is not yet
//           committed or undone.
//   remove  a removal of one package or of several as one unit has begun
//           (begin_removal).
//   flags   every package step is complete (finish), but the flags file has
//           not been rebuilt since; flags_done() returns to none.
//
// A journal that does not read as one of these (damaged, or from an older
// release), or one that names what its own plan could not have touched
// (plan_checks), counts as flags only: the file is plain text in the user's
// folder, and a damaged member must never turn recovery into the deletion of
// the wrong folder. Its old copies then stay in data/backup for the user to
// take.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/futil.h"
#include "operations/report.h"
#include "packages/db_lock.h"
#include "packages/package_info.h"

namespace journal {

// The states above; none is no step at all.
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
    // The extraction's displaced-files folder (m_unzip::new_displaced_folder_name);
    // written as "set_aside", the key stored journals have.
    std::string displaced_folder;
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

// The recorded step; nothing in state none. A journal that does not read or
// check is a damaged flags step.
std::optional<step> pending();

// The displaced-files folders of the plan's extractions.
std::vector<std::string> displaced_folders(const plan& p);

// Completes or rolls back an unfinished step, reporting one status line when
// there was one. A plan is completed only from archives that still lie in the
// private downloads folder with their recorded SHA-256. Leftover downloads
// and staging folders are deleted, and so are the temporary files of atomic
// rewrites when the lock's previous holder was interrupted (only such a
// holder leaves any, and looking costs a read of the whole data folder).
void recover(const local_database::db_lock& held, const operations::report_fn& report);

// The backup folder of an old copy of id, relative to the package directory.
std::string backup_folder(std::int32_t id);

// Where a user's file at rel (relative to the package directory) is kept
// when an installation forced over it.
std::string kept_name(const std::string& rel);

}  // namespace journal
