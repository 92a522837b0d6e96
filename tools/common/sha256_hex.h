#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace tool_common {

// The SHA-256 of a file's bytes as 64 lower-case hexadecimal digits, or
// nothing when the file cannot be read.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& file);

}  // namespace tool_common
