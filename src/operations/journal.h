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

struct step {
    step_kind kind = step_kind::install;
    std::string name;                   // for the recovery message
    package_info::bare_package entry;   // the package being installed or removed
    std::string archive;                // install, upgrade: the downloaded archive
    std::vector<std::string> paths;     // install, upgrade: what the extraction may create (relative)
    std::optional<package_info::bare_package> old_entry;  // upgrade: the copy being replaced
    std::string backup;                 // upgrade: folder holding the old copy's files
    std::string archive_sha256;         // install, upgrade: what the archive must hash to
};

// Records a step (atomically, flushed). False when it could not be written;
// the caller must then not touch any file.
bool begin(const step& s);
// The step is complete. The journal then only notes that the flags file
// still has to be rebuilt, until flags_done().
bool finish();
void flags_done();

std::optional<step> pending();

// Completes or rolls back an unfinished step, reporting one status line when
// there was one. A step is completed only from the archive it names when that
// still lies in the private downloads folder and still has the recorded
// SHA-256 (a journal of an older release records none: its step is undone).
// Leftover downloads are deleted. Call with the database lock held.
void recover(const operations::report_fn& report);

// The backup folder of an upgrade of id, relative to the package directory.
std::string backup_folder(std::int32_t id);

}  // namespace journal
