#pragma once
// The folder that cvpm-repo writes. Its published part is plain files that any
// static web server (or cvpm-server) can serve as they are; the accounts and
// the restricted list sit beside it, never inside, so that publishing by
// copying the folder cannot leak them:
//
//   public/                   the published folder (the web root)
//     package/index.json      JSON array of package records in id order, each
//                             with the members name, description, version,
//                             homepage, url, _id, date [y, m, d], license,
//                             then tags, platform, languages, dependencies,
//                             conflicts where the package gives them, and
//                             sha256 (of the archive's bytes, lower-case hex).
//     package/index.json.gz   the same bytes gzipped, for servers that send
//                             a stored compressed copy (nginx gzip_static).
//     account/testlogin.json  the login test's accepted answer; a static
//                             server guards it with the account check.
//     <url>                   each package's zip archive at the path its
//                             "url" names.
//   restricted.json           JSON array of archive paths (relative to
//                             public/) served only with a valid account query.
//   users.json                JSON object: e-mail -> hex MD5 of e-mail +
//                             password; enough to log in, so never served.
#include <string_view>

namespace tool_common {

inline constexpr std::string_view published_folder = "public";
// Inside the published folder.
inline constexpr std::string_view index_path = "package/index.json";
inline constexpr std::string_view index_gz_path = "package/index.json.gz";
inline constexpr std::string_view login_test_path = "account/testlogin.json";
inline constexpr std::string_view login_accepted_text = R"({"status":"okay"})";
// Beside the published folder.
inline constexpr std::string_view restricted_list_path = "restricted.json";
inline constexpr std::string_view users_path = "users.json";

}  // namespace tool_common
