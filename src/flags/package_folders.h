#pragma once
// The folders of an installed package that a compiler or linker has to be
// told about, worked out from the package's installed-files list.
#include <string>
#include <vector>

namespace m_compiler_flags {

struct package_folders {
    // Each folder once, in the order of the list, absolute, without a
    // trailing "/".
    std::vector<std::string> module_folders;   // hold Fortran module files (.mod, .smod)
    std::vector<std::string> header_folders;   // hold C headers (.h)
    std::vector<std::string> library_folders;  // hold static or shared libraries
};

package_folders folders_of_files(const std::vector<std::string>& files);

}  // namespace m_compiler_flags
