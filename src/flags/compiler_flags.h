#pragma once
// The compiler-flags database "flags.dat", which the development environment
// reads to add each installed package's compiler and linker flags to a build.
#include <cstdint>
#include <string>
#include <vector>

#include "packages/package_info.h"

namespace m_compiler_flags {

// Field widths of an entry: longer texts are cut to these.
inline constexpr std::size_t name_width = 128;
inline constexpr std::size_t flags_width = 256;

struct package_flag_set {
    std::int32_t id = 0;
    std::string name;  // at most name_width characters, no trailing blanks
    bool has_x86 = false;
    bool has_x64 = false;
    std::string fortran_flags;  // each at most flags_width characters
    std::string c_flags;
    std::string link_flags;
};

bool flags_data_exists();

// Rewrites the flags file from the installed registry entries, in their order,
// and keeps the pkg-config files of the same packages (flags/pkg_config.h).
// False when the flags file could not be written (it then keeps its old
// content) or a pkg-config file could not be written or deleted. What it
// changes is flushed once; with flush_anyway the file system is flushed even
// when nothing changed (for an operation whose earlier writes wait for it).
bool update_flags_data(const std::vector<package_info::bare_package>& pkgs, bool flush_anyway = false);

// The entry of an installed package; success is false when the package gets
// no line (no platform list, or no installed template file).
package_flag_set package_flag_set_from_package(const package_info::package& pkg, bool* success = nullptr);
// Reads the three flags from a template file (a JSON object whose "json"
// member holds the project text); unreadable templates give empty flags.
void package_flag_set_from_template(package_flag_set& self, const std::string& template_path);
void package_flag_set_from_project(package_flag_set& self, const std::string& project_as_string);
// The platforms field of a line: "x86,x64", "x86", "x64" or "none".
std::string platforms_field(const package_flag_set& self);
// One line of the flags file, CR LF included.
std::string package_flag_set_line(const package_flag_set& self);

// An installed package's entry as the flags file holds it, looked up by name
// (case of A-Z ignored). Used by front ends that print one package's flags.
struct flags_entry {
    std::int32_t id = 0;
    std::string name, platforms, fortran_flags, c_flags, link_flags;
};
std::vector<flags_entry> read_flags_data();

}  // namespace m_compiler_flags
