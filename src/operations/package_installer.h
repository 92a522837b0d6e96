#pragma once
// The physical work behind install, upgrade and remove: the dependency
// closure, downloading an archive, extracting it into the package directory,
// registering it, and deleting a package's files.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "operations/report.h"
#include "packages/package_info.h"

namespace package_installer {

using package_info::package;

// Ids that pkg needs, directly or indirectly: the direct dependencies first,
// then for each in turn the ids of its own closure not yet listed. Nothing
// when pkg has no dependency list. An id already being expanded higher up is
// not expanded again, so cyclic dependency data terminates.
std::optional<std::vector<std::int32_t>> calculate_dependencies(const package& pkg);

// Archives downloaded ahead of time (by an upgrade, which checks the new
// archive before it touches the installed copy), by package id. Ownership of
// each file passes to install_packages, which deletes it.
using prefetched_archives = std::map<std::int32_t, std::string>;

// Installs the ids in order and stops at the first failure, reporting
// "Could not install NAME.  Try testing login first." 1 when all installed.
int install_packages(const std::vector<std::int32_t>& package_ids, const operations::report_fn& report,
                     prefetched_archives prefetched = {});

// Downloads, extracts and registers one package. 1 on success, 0 when the
// download failed, otherwise the extraction's result. A package whose
// extraction failed is not registered and nothing of it stays on disk.
// journaled: the caller has already recorded the step (an upgrade does).
int brute_install_single_package(const package& pkg, const operations::report_fn& report,
                                 std::optional<std::string> prefetched = std::nullopt, bool journaled = false);

// The archive in a temporary file, or nothing. Download progress is reported
// with kind 5.
std::optional<std::string> download_package(const package& pkg, const operations::report_fn& report = {});
int extract_package(const package& pkg, const std::string& dlfile);

// Deletes the package's installed files and its registry entry.
void remove_package(const package& pkg);

// The archive URL: server base URL + the record's url + "?" + the
// authentication query (empty without an account).
std::string archive_url(const package& pkg);

}  // namespace package_installer
