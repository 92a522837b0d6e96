#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace repo_tool {

// The gzip form of a text (as `gzip -n` makes it: no name, no time stamp, so
// the same index always gives the same bytes), or nothing, with the reason in
// why, when libarchive fails.
std::optional<std::string> gzip_text(std::string_view text, std::string* why = nullptr);

}  // namespace repo_tool
