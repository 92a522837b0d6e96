#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "tools/server/request_handler.h"

namespace package_server {

// Reads the repository's restricted list and the accounts (the given users
// file, else users.json in the root when there is one). Files are served from
// the root's published folder when it has one, else from the root itself. Nothing, with the
// reason in why, when the root is not a folder or a file is malformed: a server that silently
// ran without its restrictions would hand out restricted packages.
std::optional<server_config> load_config(const std::filesystem::path& root,
                                         const std::optional<std::filesystem::path>& users_file,
                                         std::string* why = nullptr);

}  // namespace package_server
