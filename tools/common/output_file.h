#pragma once
// Writes a whole file through a sibling temporary file and a rename, so a
// server reading the repository while it is rebuilt sees the old file or the
// new one, never a mix.
#include <filesystem>
#include <string>
#include <string_view>

namespace tool_common {

// False, with the reason in why, when the file could not be written; the old
// file is then as it was.
bool replace_file(const std::filesystem::path& target, std::string_view content,
                  std::string* why = nullptr);

}  // namespace tool_common
