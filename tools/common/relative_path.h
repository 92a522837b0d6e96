#pragma once
#include <string_view>

namespace tool_common {

// A repository-relative path that stays inside the repository by its text
// alone: not empty, not absolute, no "." or ".." component, no empty
// component, no backslash and no zero byte.
bool is_safe_relative_path(std::string_view path);

}  // namespace tool_common
