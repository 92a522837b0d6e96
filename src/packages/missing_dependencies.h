#pragma once
// What an installed package needs that is not installed: the dependency
// closure walked through the record files (the catalogue's, or the record
// kept for an installed package that has left it), with every id that the
// registry lacks.
#include <cstdint>
#include <vector>

#include "packages/package_info.h"

namespace local_database {

// The ids of pkg's dependency closure that are not installed: the direct
// dependencies first, in the order the record names them, then what they
// need, breadth first; each id once. A cycle in the dependency data ends
// where it closes.
std::vector<std::int32_t> missing_dependencies(const package_info::package& pkg,
                                               const std::vector<package_info::bare_package>& installed);

// The name of each id for a message: the record's name, or "#ID" when no
// record names it.
std::vector<std::string> dependency_names(const std::vector<std::int32_t>& ids);

}  // namespace local_database
