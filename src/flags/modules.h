#pragma once
// Environment modules of the installed packages, for Lmod ("module use
// FOLDER; module load NAME"), and the same environment as shell lines
// ("cvpm env NAME").
//
// Once "cvpm modules" has made the folder "data/modules" in the package
// directory, every flags rebuild (after each install, upgrade and removal)
// keeps one file "NAME/VERSION.lua" there per installed package and deletes
// the others.
//
// Catalogue texts (names, descriptions, homepages) and folder names from
// archives reach these files: every value is written as a quoted string of
// the language that reads it, so none can end its string and add code.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flags/build_flags.h"
#include "packages/package_info.h"

namespace m_compiler_flags {

// The folder for "module use", without a trailing "/".
std::string modules_folder();
// The folder exists: modulefiles are kept.
bool modules_kept();

// A name or version that can be a file name there: letters, digits and
// "._+-", not beginning with "." or "-", not empty.
bool is_module_word(std::string_view word);
// The stem of a package's variables: the name in upper case, every other
// character than A-Z and 0-9 as "_", and "_" before a leading digit
// ("plotline-classic" gives PLOTLINE_CLASSIC).
std::string variable_stem(std::string_view name);

// Quoted so that the reader takes the text back as it was: a Lua string in
// double quotes with escapes; sh and fish strings in single quotes.
std::string lua_quoted(std::string_view text);
std::string sh_quoted(std::string_view text);
std::string fish_quoted(std::string_view text);

// What loading one package's module sets.
struct module_environment {
    std::string name, version, description, homepage;
    std::vector<std::string> depends;  // direct dependencies' names, installed or not
    std::optional<std::string> root, include, lib;  // NAME_ROOT, NAME_INCLUDE, NAME_LIB
    // Prepended, in this order (first wins), to each variable.
    std::vector<std::pair<std::string, std::vector<std::string>>> paths;
};
module_environment environment_of(const installed_package& pkg);

std::string modulefile_text(const module_environment& env);
// One line per variable, for eval in sh (export) or fish (set -gx); the
// environments in order, so the last one's folders come first.
std::string sh_lines(const std::vector<module_environment>& envs);
std::string fish_lines(const std::vector<module_environment>& envs);

struct environments_answer {
    std::vector<module_environment> envs;  // dependencies before the packages that need them
    std::string why_not;                   // when envs is empty
};
// The environments of the named installed packages and of every installed
// package they need, each once, as "module load" of the names would set them.
environments_answer environments_for(const std::vector<std::string>& names);

struct modules_rebuild {
    bool written = false;  // every file written and every stale one deleted
    std::vector<std::string> skipped_names;  // installed, but no file: name or version unusable
};
// Names of the installed packages that get no modulefile, in registry order.
std::vector<std::string> names_without_modulefile(const std::vector<package_info::bare_package>& installed);

// Writes the modulefile of every installed package whose content changed and
// deletes those of packages no longer installed (or of other versions).
modules_rebuild update_module_files(const std::vector<package_info::bare_package>& installed);

}  // namespace m_compiler_flags
