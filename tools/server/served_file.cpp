/*
 * Turns a decoded request path into the canonical path of a regular file below the canonical root,
 * or into nothing. relative_part strips the leading slash and applies the shared safe-path test.
 * resolve then follows links, requires a regular file, checks that the root's components are a
 * prefix of the result, and refuses the hidden files.
 */
#include "tools/server/served_file.h"

#include "tools/common/relative_path.h"

namespace package_server {

namespace fs = std::filesystem;

file_resolver::file_resolver(const fs::path& root, std::set<fs::path> hidden)
    : root_(fs::canonical(root)) {
    for (const auto& h : hidden) {
        std::error_code ec;
        fs::path c = fs::weakly_canonical(h, ec);
        // Hidden entries that cannot be resolved are dropped; the rest are compared with resolve's
        // canonical result.
        if (!ec) hidden_.insert(c);
    }
}

std::optional<std::string_view> file_resolver::relative_part(std::string_view request_path) {
    if (request_path.empty() || request_path.front() != '/') return std::nullopt;
    request_path.remove_prefix(1);
    if (!tool_common::is_safe_relative_path(request_path)) return std::nullopt;
    return request_path;
}

std::optional<fs::path> file_resolver::resolve(std::string_view request_path) const {
    auto rel = relative_part(request_path);
    if (!rel) return std::nullopt;
    std::error_code ec;
    // Links are followed, then the real location must still be below the root.
    fs::path real = fs::canonical(root_ / fs::path(std::string(*rel)), ec);
    if (ec || !fs::is_regular_file(real, ec) || ec) return std::nullopt;
    auto r = real.begin();
    // The comparison is made component by component, so a root of /srv/repo does not admit
    // /srv/repository/x.
    for (auto it = root_.begin(); it != root_.end(); ++it, ++r)
        if (r == real.end() || *r != *it) return std::nullopt;
    if (hidden_.count(real)) return std::nullopt;
    return real;
}

}  // namespace package_server
