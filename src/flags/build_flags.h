#pragma once
// Flags for building a program against an installed package, ready for a
// compiler command line: the template flags of the package and of every
// installed package it needs, with the folders where their module files,
// headers and libraries landed.
//
// flags.dat is not involved: it keeps one package's template flags per line,
// as the development environment reads them, and never names folders.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flags/compiler_flags.h"
#include "flags/package_folders.h"
#include "packages/package_info.h"

namespace m_compiler_flags {

// A flag of a template, or a folder, that builds are not given because a
// shell would act on it (shell_acts_on in flags/flag_words.h). flags.dat
// still carries the template's flags as they are: the development
// environment reads them without a shell.
struct refused_flag {
    std::string package;  // its name
    std::string text;     // the flag (with its value word), or the folder
    bool folder = false;
};

// One installed package as a build sees it.
struct installed_package {
    package_info::package record;
    std::string version;     // of the installed copy
    package_flag_set flags;  // platforms, and the flags of its first template (empty without one)
    package_folders folders;
    // What was left out of flags and folders above, in the order met.
    std::vector<refused_flag> refused;
};
installed_package describe_installed(const package_info::package& record,
                                     const std::vector<package_info::bare_package>& installed);

// The installed package with this name (case of A-Z ignored); nothing when
// none is. Looked up in the registry, so a package that has left the
// server's catalogue is still found.
std::optional<package_info::package> find_installed(std::string_view name,
                                                    const std::vector<package_info::bare_package>& installed);

// root and the installed packages of its dependency closure, each before every
// package it needs (the order a static link wants), siblings in the order the
// records name them. Packages of the closure that are not installed are left
// out, though what they need is followed. A cycle in the dependency data is
// cut where it closes.
std::vector<package_info::package> link_order(const package_info::package& root,
                                              const std::vector<package_info::bare_package>& installed);

struct build_flags {
    std::string platforms;  // as flags.dat writes them: "x86,x64", "x86", "x64" or "none"
    std::string fortran_flags;  // -I for folders of .mod and .h files, then template flags
    std::string c_flags;        // -I for folders of .h files, then template flags
    std::string link_flags;     // -L for library folders, then template flags
};
struct build_flags_answer {
    std::optional<build_flags> flags;
    std::string why_not;  // when there are no flags
    // Left out of the flags, of the package and of those it needs.
    std::vector<refused_flag> refused;
};
// Refused when the package is not installed, when a package it needs is not
// installed, or when a folder to name holds a blank, which a shell's $(...)
// would split.
build_flags_answer build_flags_for(std::string_view name);

// What the builds of every installed package are not given, in registry
// order: the pkg-config files leave the same out.
std::vector<refused_flag> refused_flags(const std::vector<package_info::bare_package>& installed);

}  // namespace m_compiler_flags
