#pragma once
// One line of the database's index files ("available.csv", "installed.csv"):
// a package's id, date and version. The layout is described in index_line.cpp.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "packages/package_info.h"

namespace local_database {

// Every index line is read as this many characters: shorter lines count as
// blank-padded, anything after is ignored, so a version keeps at most 64.
inline constexpr std::size_t index_line_read_width = 80;

// The line of p without its line end.
std::string format_index_line(const package_info::bare_package& p);

// The package of one index line, or nothing when the line is damaged (fewer
// than four numbers before its last comma, or a field that is not a number).
std::optional<package_info::bare_package> parse_available_line(std::string_view line);

// The lines of a file's text: split at line feeds, a carriage return before
// the line feed dropped, a last line without a line end kept.
std::vector<std::string_view> split_lines(std::string_view text);
// Number of lines as split_lines sees them.
std::size_t count_lines(std::string_view text);

// Every undamaged line of an index file's text, in file order.
std::vector<package_info::bare_package> parse_index_text(std::string_view text);
// The first undamaged line of each id of ids, in file order: what
// parse_index_text gives for those ids, without reading the other lines past
// their id (a catalogue of 10,000 lines for the 20 packages installed).
std::vector<package_info::bare_package> parse_index_entries_of(std::string_view text,
                                                               const std::unordered_set<std::int32_t>& ids);
// The index file text for entries, in order, each line ended by CR LF.
std::string index_text(const std::vector<package_info::bare_package>& entries);

}  // namespace local_database
