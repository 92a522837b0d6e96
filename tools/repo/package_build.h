#pragma once
// Compiling a package's sources before it is packed. A package folder may hold
// build.json beside package.json:
//
//   { "sources": ["fortbase/src/fortbase_kinds.f90",
//                 "fortbase/src/fortbase_strings.f90"],
//     "library": "fortbase/lib/libfortbase.a",   (default <name>/lib/lib<name>.a)
//     "modules": "fortbase/include",             (default <name>/include)
//     "fortran_flags": ["-fopenmp"],             (optional)
//     "c_flags": [] }                            (optional)
//
// Sources are entry paths below files/, compiled in the order given (a
// Fortran module before the files that use it): .f90 .f95 .f03 .f08 .f .for
// .F90 .F with gfortran, .c with gcc, with "-O2 -fPIC" and the flags named
// here and nothing else: not the flags the tool itself was built with, so
// that a library made by a sanitizer build of the tool still links into a
// plain program. Each package is compiled after the packages of its
// dependency closure and sees their module files and headers. The static
// library and the module files join the package's files, so its archive
// ships them beside the sources; they may not replace a shipped file.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/repo/package_source.h"

namespace repo_tool {

// build.json's content for pkg (whose name and files are read already), or
// nothing, with the reason in why, when it asks for something it may not.
std::optional<build_step> read_build_step(const nlohmann::json& doc, const package_source& pkg,
                                          std::string* why = nullptr);

// Compiles every package that has a build step, into folders below work_dir,
// and adds what it made to the package's files. False, with the reason in why,
// at the first failure.
bool build_packages(std::vector<package_source>& pkgs, const std::filesystem::path& work_dir,
                    std::string* why = nullptr);

}  // namespace repo_tool
