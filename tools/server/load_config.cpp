#include "tools/server/load_config.h"

#include "tools/common/repository_layout.h"
#include "tools/server/restricted_list.h"

namespace package_server {

namespace fs = std::filesystem;


std::optional<server_config> load_config(const fs::path& root,
                                         const std::optional<fs::path>& users_file,
                                         std::string* why) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        if (why) *why = root.string() + ": not a folder";
        return std::nullopt;
    }
    server_config config;
    // A repository from cvpm-repo keeps its published files apart from the
    // accounts and the restricted list; a hand-made one is all one folder,
    // with those two hidden below.
    const fs::path published = root / tool_common::published_folder;
    config.root = fs::is_directory(published, ec) ? published : root;
    const fs::path restricted = root / tool_common::restricted_list_path;
    const fs::path default_users = root / tool_common::users_path;
    config.hidden = {restricted, default_users};

    // Read here only to refuse to start on a broken list; the request
    // handler reads it again whenever it changes.
    std::set<std::string> restricted_paths;
    if (fs::exists(restricted, ec) && !read_restricted_list(restricted, restricted_paths, why))
        return std::nullopt;
    config.restricted_list_file = restricted;

    std::optional<fs::path> users = users_file;
    if (!users && fs::exists(default_users, ec)) users = default_users;
    if (users) {
        auto table = tool_common::load_users(*users, why);
        if (!table) return std::nullopt;
        config.users = std::move(*table);
        config.hidden.insert(*users);
    }
    return config;
}

}  // namespace package_server
