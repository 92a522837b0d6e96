#include "tools/server/load_config.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/common/relative_path.h"
#include "tools/common/repository_layout.h"

namespace package_server {

namespace fs = std::filesystem;

namespace {

bool load_restricted(const fs::path& file, std::set<std::string>& out, std::string& err) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        err = file.string() + ": cannot read";
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    nlohmann::json doc = nlohmann::json::parse(ss.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) {
        err = file.string() + ": not a JSON array";
        return false;
    }
    for (const auto& v : doc) {
        if (!v.is_string() || !tool_common::is_safe_relative_path(v.get<std::string>())) {
            err = file.string() + ": " + v.dump() + " is not a path inside the repository";
            return false;
        }
        out.insert(v.get<std::string>());
    }
    return true;
}

}  // namespace

std::optional<server_config> load_config(const fs::path& root,
                                         const std::optional<fs::path>& users_file,
                                         std::string& err) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        err = root.string() + ": not a folder";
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

    if (fs::exists(restricted, ec) && !load_restricted(restricted, config.restricted, err))
        return std::nullopt;

    std::optional<fs::path> users = users_file;
    if (!users && fs::exists(default_users, ec)) users = default_users;
    if (users) {
        auto table = tool_common::load_users(*users, err);
        if (!table) return std::nullopt;
        config.users = std::move(*table);
        config.hidden.insert(*users);
    }
    return config;
}

}  // namespace package_server
