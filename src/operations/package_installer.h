#pragma once
// The physical work behind install, upgrade and remove: the dependency
// closure, fetching and checking the archives, extracting them into the
// package directory, registering them, and deleting a package's files.
//
// An installation fetches every archive it needs and checks each one (a whole
// zip that the extraction would accept, whose files clash with no other
// package's) before it touches the package directory, so that a failed
// download of the last dependency leaves nothing half installed.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/staged_unzip.h"
#include "operations/downloaded_archive.h"
#include "operations/report.h"
#include "packages/local_database.h"
#include "packages/package_info.h"

namespace package_installer {

using package_info::package;

// Ids that pkg needs, directly or indirectly: the direct dependencies first,
// then for each in turn the ids of its own closure not yet listed. Nothing
// when pkg has no dependency list. An id already being expanded higher up is
// not expanded again, so cyclic dependency data terminates; each package's
// closure is worked out once per call, so shared dependencies cost no more
// than the edges that lead to them.
std::optional<std::vector<std::int32_t>> calculate_dependencies(const package& pkg);
// The same, reading records through records, which several closures may share.
std::optional<std::vector<std::int32_t>> calculate_dependencies(const package& pkg,
                                                                local_database::record_cache& records);

struct fetched_package {
    package pkg;
    downloaded_archive archive;
    // The archive extracted, waiting to be moved into place; its paths() are
    // what the move creates, relative to the package directory.
    m_unzip::staged_archive staged;
    // Paths of staged that hold a user's file (no package lists it), to be
    // kept as PATH.cvpm-old: only with force (check_file_clashes).
    std::vector<std::string> kept;
    // Paths of staged that something is at in the package directory, as
    // check_file_clashes found them (one look per path); nothing before it ran.
    std::optional<std::unordered_set<std::string>> present;
};

// Downloads every package's archive, several at once, checks each as it
// arrives and extracts it into a staging folder while the others still
// download. On the first failure (in closure order) reports "Downloading
// NAME" and "Could not install NAME.  Try testing login first." for that
// package, notes the reason and returns nothing; nothing in the package
// directory has changed and no staging folder is left. Download progress goes
// to the operation's progress observer.
std::optional<std::vector<fetched_package>> fetch_packages(const std::vector<package>& pkgs,
                                                           const operations::report_fn& report);

// Archives fetched, checked and staged ahead of the units of one operation
// that will place them: an upgrade of everything fetches the packages of all
// its closures at the start, several at once, as one installation does,
// instead of one closure's at a time between the units. Silent: it reports
// no line; a package whose fetch failed keeps why, and its unit fails with
// the lines and reason a fetch of its own would give, without a second
// attempt. What no unit takes is deleted with the pool.
class prefetched_packages {
public:
    prefetched_packages() = default;
    explicit prefetched_packages(const std::vector<package>& pkgs);
    // This package's archive, when it is here for this very record.
    std::optional<fetched_package> take(const package& pkg);
    // Why this package's archive could not be fetched ahead, when its fetch
    // ended in a failure: its unit reports that, without a second attempt.
    struct failure {
        package pkg;
        std::string why;
        operations::failure_cause cause;
    };
    const failure* failure_of(const package& pkg) const;

private:
    std::vector<fetched_package> ready_;
    std::vector<failure> failed_;
};

// fetch_packages, taking from ahead whatever it holds: only the others are
// downloaded. The lines and the failure reported are those of a fetch of all.
std::optional<std::vector<fetched_package>> fetch_packages(const std::vector<package>& pkgs,
                                                           const operations::report_fn& report,
                                                           prefetched_packages& ahead);

// False, after reporting like a failed install of the package at fault, when
// a fetched archive would replace a file that an installed package other than
// its own lists, or two fetched archives ship the same path, or it would
// replace a file of the user's that no package lists. With force the user's
// file is kept instead: moved to PATH.cvpm-old when the package is installed
// (fetched_package::kept), which only an existing PATH.cvpm-old refuses.
bool check_file_clashes(std::vector<fetched_package>& fetched, const operations::report_fn& report,
                        bool force = false);

// Installs fetched, checked packages as one unit: the plan goes to the
// journal, the old copies of packages installed now are set aside, each
// staged archive is moved into place in order, reporting "Downloading", "Extracting",
// "Cleaning up installation of" and "Marking ... as installed", then
// everything is flushed at once and registered in one write. On any failure
// the whole closure is taken away again and the old copies put back; the
// package at fault is reported as failed and the reason noted. 1 on success.
// upgrade: only changes the words of a recovery message.
int install_closure(std::vector<fetched_package>& fetched, const operations::report_fn& report,
                    bool upgrade = false);
// The same, for a closure of which this operation has already placed some
// packages (an upgrade of everything installs one closure after another, and
// the closures share dependencies): fetched holds the others, in closure
// order; a package placed before is neither set aside nor extracted again,
// only its report lines are given, in their place.
int install_closure(std::vector<fetched_package>& fetched, const std::vector<package>& closure,
                    const operations::report_fn& report, bool upgrade);

// Fetches, checks and installs the ids in order as one unit; on a failure,
// reports "Could not install NAME.  Try testing login first." for the package
// at fault and installs none of them. 1 when all installed.
int install_packages(const std::vector<std::int32_t>& package_ids, const operations::report_fn& report,
                     bool force = false);

// Downloads, extracts and registers one package. 1 on success, 0 otherwise.
int brute_install_single_package(const package& pkg, const operations::report_fn& report);

int extract_package(const package& pkg, const std::string& dlfile, std::string* why = nullptr);

// Deletes the package's installed files and its registry entry. 1 on
// success; 0, with nothing deleted, when the registry could not be written.
int remove_package(const package& pkg);
// The same for several packages as one unit: one journal entry, one registry
// write, and no file deleted when the registry cannot be written.
int remove_packages(const std::vector<package>& pkgs);

// The archive URL: server base URL + the record's url + "?" + the
// authentication query (empty without an account).
std::string archive_url(const package& pkg);

}  // namespace package_installer
