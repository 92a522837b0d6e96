#pragma once
// Rules that decide where an archive entry may land, on names alone.
//
// Archives come from the network, so an entry name is outside input that picks
// a path on our disk. A name is accepted only when it stays below the package
// folder however it is read: "\" counts as a separator as well as "/" (the
// packages are also made and unpacked on Windows), and names that Windows
// would read as rooted (a drive letter, a UNC path) are refused like absolute
// ones. Everything here is pure string work; what is already on disk is
// checked elsewhere.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/unzip.h"

namespace m_unzip::detail {

// Longest single component we create (the usual NAME_MAX).
inline constexpr std::size_t max_component_length = 255;

// The entry's path relative to the package folder, "/"-separated, with empty
// and "." components dropped; "" names the package folder itself. Nothing when
// the name is refused, with the reason in *why.
std::optional<std::string> normalize_entry_name(std::string_view name, std::string* why);

// Where a symbolic link at link_path (a normalized entry path) would point,
// relative to the package folder ("" for the folder itself), or nothing when
// its target is refused: empty, absolute or rooted, climbing above the package
// folder, or with a ".." after a name. The last is refused even when it looks
// harmless, because that name may itself be a link and ".." would then climb
// from wherever the link points.
std::optional<std::string> resolve_link_target(std::string_view link_path,
                                               std::string_view target, std::string* why);

// The target as it is written to disk: the accepted components joined by "/".
std::string normalized_link_target(std::string_view target);

// The components of s, "/" and "\\" both separating, empty and "." dropped.
std::vector<std::string_view> split(std::string_view s);

// True when path is dir or lies below it (both normalized; dir "" is the root).
bool is_within(std::string_view path, std::string_view dir);

// A name fit for an error message: cut to a readable length, control
// characters shown as "?".
std::string printable_name(std::string_view name);

}  // namespace m_unzip::detail
