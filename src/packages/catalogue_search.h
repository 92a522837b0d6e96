#pragma once
// Finding packages in the catalogue by words, as "cvpm search" does.
#include <cstddef>
#include <string>
#include <vector>

#include "packages/package_info.h"

namespace catalogue_search {

// The positions in catalogue of the packages in which every word occurs, ignoring the case of
// A-Z, in the name, the description or one of the tags (each word may be
// found in a different one). Packages whose name alone holds every word come
// first; each group keeps the catalogue's order. No words match everything.
std::vector<std::size_t> search(const std::vector<package_info::package>& catalogue,
                                const std::vector<std::string>& words);

}  // namespace catalogue_search
