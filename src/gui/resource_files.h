#pragma once
// Where the client's pictures (the about screen's logo, the window icon) are.
// An installed client finds them in PREFIX/share/cvpm/, beside its own
// PREFIX/bin/; a client run from the build tree finds them next to itself.
#include <optional>
#include <string>

namespace gui {

// Path of the picture `name` for a program in `program_dir` (ending in "/"):
// program_dir/../share/cvpm/name, else program_dir/name. Absent when
// neither is a regular file.
std::optional<std::string> find_resource_file(const std::string& program_dir, const std::string& name);

// The same for the running program. A missing picture is said once on
// standard error, naming the folders looked in, and gives an empty path, from
// which the toolkit draws nothing.
std::string resource_file(const std::string& name);

}  // namespace gui
