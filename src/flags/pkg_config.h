#pragma once
// pkg-config files of the installed packages, so that Makefiles and CMake's
// pkg_check_modules find them: "data/pkgconfig/NAME.pc" in the package
// directory, one per installed package, kept by every flags rebuild.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flags/build_flags.h"
#include "packages/local_database.h"
#include "packages/package_info.h"

namespace m_compiler_flags {

// The folder of the files, without a trailing "/", for PKG_CONFIG_PATH.
std::string pkg_config_folder();

// True when NAME.pc can be a file of that folder and pkg-config can be asked
// for NAME: not empty, no "/", no "..", no blank or control character, and
// none of ",<>=!", with which pkg-config reads a list of modules.
bool is_pkg_config_name(std::string_view name);

// The file of one installed package. required: the names of the packages it
// needs directly that can be pkg-config modules, installed or not.
std::string pkg_config_text(const installed_package& pkg, const std::vector<std::string>& required);

struct pkg_config_answer {
    std::string name;  // the package's own name
    std::optional<std::string> text;
    std::string why_not;  // when there is no text
    std::vector<refused_flag> refused;  // left out of the text
};
// The file of the installed package with this name, as the rebuild writes it
// (also for a name that gets no file).
pkg_config_answer pkg_config_for(std::string_view name);

// Names of the installed packages that get no file, in registry order.
std::vector<std::string> names_without_pkg_config_file(const std::vector<package_info::bare_package>& installed);

struct pkg_config_rebuild {
    bool written = false;  // every file written and every stale one deleted
    bool changed = false;  // a file was written or deleted
    std::vector<std::string> skipped_names;
};
// Writes the file of every installed package whose content changed and
// deletes the files of packages no longer installed, reading records through
// records. Nothing is flushed: the caller flushes the data folder's file
// system once when anything changed.
pkg_config_rebuild update_pkg_config_files(const std::vector<package_info::bare_package>& installed,
                                           local_database::record_cache& records);

}  // namespace m_compiler_flags
