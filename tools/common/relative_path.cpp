/*
 * Checks a path by its text alone, splitting on '/' and rejecting any empty, "." or ".." piece;
 * "a/b" passes, while "a//b" and "a/" fail on an empty piece.
 */
#include "tools/common/relative_path.h"

namespace tool_common {

bool is_safe_relative_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
        path.find('\0') != std::string_view::npos)
        return false;
    for (;;) {
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

}  // namespace tool_common
