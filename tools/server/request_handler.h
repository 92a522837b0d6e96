#pragma once
// Answers every GET request of cvpm-server: repository files, the login test
// and restricted archives.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tools/common/users_file.h"
#include "tools/server/http_message.h"
#include "tools/server/replay_guard.h"
#include "tools/server/restricted_list.h"
#include "tools/server/served_file.h"

namespace package_server {

struct server_config {
    std::filesystem::path root;
    tool_common::users_table users;
    // The restricted list: a JSON array of archive paths (relative to the
    // root) served only with a valid account query. Read again while the
    // server runs, whenever it changes (see restricted_list).
    std::filesystem::path restricted_list_file;
    // Hears problems the server meets while it runs (a restricted list that
    // cannot be read); may be empty.
    std::function<void(const std::string&)> warn;
    // Files inside the root that are never served (the server's configuration).
    std::set<std::filesystem::path> hidden;
    // How many accepted (user, salt) pairs are remembered against replays, in
    // all and for any one user.
    std::size_t remembered_logins = replay_guard::default_capacity;
    std::size_t remembered_logins_per_user = replay_guard::default_per_user;
    // Serves no files: answers a web server's authentication subrequests
    // (see authorize) instead.
    bool auth_only = false;
};

// The header in which the web server passes the original request target
// (path and query, as the client sent them) to an authentication subrequest.
inline constexpr std::string_view original_uri_header = "X-Original-URI";
// Set on an allowed subrequest: "public" for a file anyone may fetch,
// "account" when a valid account query allowed it. The web server turns it
// into the response's cache policy.
inline constexpr std::string_view access_header = "X-Cvpm-Access";

class request_handler {
public:
    // Throws std::filesystem::filesystem_error when the root does not exist.
    explicit request_handler(server_config config);

    // Safe to call from several threads at once.
    http_response handle(const http_request& req);

    // Reads the restricted list again now. False, with why set, when it
    // cannot be read (the list read before stays in force for the files it
    // knew; all others need an account).
    bool reload_restricted(std::string* why) { return restricted_.reload(why); }

private:
    http_response serve(const http_request& req);
    // 204 when the original request may be served, else 403. Public files pass
    // without a query; the login test, restricted archives and every path that
    // does not resolve to a public file need a valid, unreplayed account query.
    http_response authorize(const http_request& req);
    // A valid account query whose (user, salt) pair has not been accepted
    // before; the pair is remembered.
    bool has_valid_account(const http_request& req);
    bool is_restricted(const std::filesystem::path& real) { return restricted_.needs_account(real); }

    server_config config_;
    file_resolver files_;
    restricted_list restricted_;
    replay_guard replays_;
};

}  // namespace package_server
