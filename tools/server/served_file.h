#pragma once
// Maps a request path to a file the server may send. Only regular files below
// the repository root qualify: a ".." component, an absolute path, or a link
// whose target lies outside the root gives nothing, as do the server's own
// configuration files inside the root.
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>

namespace package_server {

class file_resolver {
public:
    // The root must exist; hidden lists files (anywhere) never to serve.
    file_resolver(const std::filesystem::path& root, std::set<std::filesystem::path> hidden);

    // request_path is the decoded URL path, starting with "/".
    std::optional<std::filesystem::path> resolve(std::string_view request_path) const;

    // The request path without its leading "/" when it is a safe relative
    // path, else nothing.
    static std::optional<std::string_view> relative_part(std::string_view request_path);

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;  // canonical
    std::set<std::filesystem::path> hidden_;  // canonical
};

}  // namespace package_server
