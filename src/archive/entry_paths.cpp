/*
 * Checks and rewrites archive entry names and link targets as pure strings, without touching the
 * disk. split breaks a name at "/" or "\" and drops empty and "." parts. normalize_entry_name and
 * resolve_link_target build on it: each refuses control characters, rooted forms, ".." and
 * overlong components, then rejoins the parts with "/". is_within, printable_name and the
 * reserved-name checks at the end work on names already normalized.
 */
#include "archive/entry_paths.h"

#include <vector>

namespace m_unzip::detail {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// NUL would cut the name short in every C call, and a line break would split
// one path into two lines of the installed-files list.
bool has_forbidden_char(std::string_view s) {
    return s.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

bool is_rooted(std::string_view s) {
    // Only a letter followed by ':' counts as a drive, so "ab:c" is accepted while "C:x" is
    // refused.
    if (!s.empty() && is_separator(s[0])) return true;  // "/x", "//server/share", "\\server"
    const bool drive = s.size() >= 2 && s[1] == ':' &&
                       ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
    return drive;  // "C:\x" and the drive-relative "C:x"
}

}  // namespace

std::vector<std::string_view> split(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Running to i == s.size() flushes the last part. For example, "./a//b/" gives {"a", "b"}. The
    // views point into s, so s must outlive the result.
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || is_separator(s[i])) {
            std::string_view part = s.substr(start, i - start);
            if (!part.empty() && part != ".") parts.push_back(part);
            start = i + 1;
        }
    }
    return parts;
}

namespace {

std::string join(const std::vector<std::string_view>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

// Returns nullopt_t so that a caller returning std::optional can write "return refuse(...)".
std::nullopt_t refuse(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> normalize_entry_name(std::string_view name, std::string* why) {
    if (name.empty()) return refuse(why, "empty name");
    if (has_forbidden_char(name)) return refuse(why, "control character in name");
    if (is_rooted(name)) return refuse(why, "absolute or rooted path");
    const auto parts = split(name);
    for (auto part : parts) {
        if (part == "..") return refuse(why, "'..' in path");
        if (part.size() > max_component_length) return refuse(why, "name too long");
    }
    // The installed-files list is read with the blanks around each line
    // dropped, so "lib/x.a " would be recorded as another package's "lib/x.a".
    if (!parts.empty() && parts.back().back() == ' ') return refuse(why, "blank at the end of the name");
    // "./" has no parts and becomes "", the package folder itself.
    return join(parts, parts.size());
}

std::optional<std::string> resolve_link_target(std::string_view link_path,
                                               std::string_view target, std::string* why) {
    if (target.empty()) return refuse(why, "empty link target");
    if (has_forbidden_char(target)) return refuse(why, "control character in link target");
    if (is_rooted(target)) return refuse(why, "absolute link target");

    auto folder = split(link_path);
    // The link resolves from its own folder: "bin/foo" leaves {"bin"}.
    if (!folder.empty()) folder.pop_back();

    std::size_t ups = 0;
    std::vector<std::string_view> names;
    for (auto part : split(target)) {
        if (part == "..") {
            // ".." is allowed only as a leading run, so "x/../y" is refused although it would stay
            // inside.
            if (!names.empty()) return refuse(why, "'..' after a name in link target");
            ++ups;
        } else {
            if (part.size() > max_component_length) return refuse(why, "link target too long");
            names.push_back(part);
        }
    }
    // For link "a/b/c" with target "../../x", folder is {"a","b"}, ups is 2 and names is {"x"},
    // giving "x". For link "top" with "..", the folder is empty and 1 > 0 refuses it.
    if (ups > folder.size()) return refuse(why, "link target leaves the package folder");

    folder.resize(folder.size() - ups);
    folder.insert(folder.end(), names.begin(), names.end());
    return join(folder, folder.size());
}

std::string normalized_link_target(std::string_view target) {
    const auto parts = split(target);
    // A target such as "." or "./" has no parts, so "." is written rather than an empty target.
    return parts.empty() ? std::string(".") : join(parts, parts.size());
}

bool is_within(std::string_view path, std::string_view dir) {
    if (dir.empty()) return true;
    if (!path.starts_with(dir)) return false;
    // The character after the prefix must be '/': "database/x" against "data" fails on 'b'.
    return path.size() == dir.size() || path[dir.size()] == '/';
}

std::string printable_name(std::string_view name) {
    constexpr std::size_t shown = 80;
    std::string out;
    for (char c : name.substr(0, shown)) {
        const auto u = static_cast<unsigned char>(c);
        // At most 80 characters are kept, control characters and DEL become '?', and "..." marks a
        // longer name.
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    if (name.size() > shown) out += "...";
    return out;
}

}  // namespace m_unzip::detail

namespace m_unzip {

bool is_reserved_name(std::string_view path) {
    for (auto part : detail::split(path))
        if (part.starts_with(".cvpm-") || part.ends_with(kept_file_suffix)) return true;
    return false;
}

bool is_plain_entry_path(std::string_view path) {
    const auto normal = detail::normalize_entry_name(path, nullptr);
    // The name must already be in normal form: "a//b" normalizes to "a/b", differs, and is
    // refused.
    return normal && !normal->empty() && *normal == path && !is_reserved_name(path);
}

}  // namespace m_unzip
