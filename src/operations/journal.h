#pragma once
// A small journal that makes each package step all-or-nothing across crashes.
//
// Before a package's files are touched (an extraction, a removal, setting the
// old copy of an upgrade aside) the step is written to "journal.json" in the
// data folder; when the step is complete the journal is cleared. If the
// process dies in between, the next operation that changes the database finds
// the journal and completes or rolls back that step, so that a package is
// either fully installed or fully absent with its files gone.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "operations/report.h"
#include "packages/package_info.h"

namespace journal {

enum class step_kind { install, remove, upgrade, flags };

// Every package of one installation of a closure, recorded with each of its
// steps, so that after a crash the whole closure is finished or undone rather
// than left with the first packages installed and the rest missing.
struct plan_entry {
    std::string name;
    package_info::bare_package entry;
    std::string archive;
    std::string archive_sha256;
    std::vector<std::string> paths;  // what the extraction may create (relative)
    bool was_installed = false;      // installed before the operation began
};
struct plan {
    std::string name;                  // the package asked for, for the message
    std::vector<plan_entry> packages;  // in installation order
};

struct step {
    step_kind kind = step_kind::install;
    std::string name;                   // for the recovery message
    package_info::bare_package entry;   // the package being installed or removed
    std::string archive;                // install, upgrade: the downloaded archive
    std::vector<std::string> paths;     // install, upgrade: what the extraction may create (relative)
    std::optional<package_info::bare_package> old_entry;  // upgrade: the copy being replaced
    std::string backup;                 // upgrade: folder holding the old copy's files
    std::string archive_sha256;         // install, upgrade: what the archive must hash to
    std::optional<plan> whole;          // install: the closure this step belongs to
};

// Records a step (atomically, flushed). False when it could not be written;
// the caller must then not touch any file.
bool begin(const step& s);
// The step is complete. The journal then only notes that the flags file
// still has to be rebuilt, until flags_done().
bool finish();
void flags_done();

std::optional<step> pending();

// After a failure that was not a crash: removes what the plan had installed
// that was not installed before it (the journal is left to the caller).
void undo_plan(const plan& p);

// Completes or rolls back an unfinished step (and the plan it belongs to),
// reporting one status line when there was one. A step is completed only from the archive it names when that
// still lies in the private downloads folder and still has the recorded
// SHA-256 (a journal of an older release records none: its step is undone).
// Leftover downloads are deleted. Call with the database lock held.
void recover(const operations::report_fn& report);

// The backup folder of an upgrade of id, relative to the package directory.
std::string backup_folder(std::int32_t id);

}  // namespace journal
