#pragma once
// The folder that cvpm-repo writes and cvpm-server serves:
//
//   package/index.json   JSON array of package records in id order, each with
//                        the members name, description, version, homepage,
//                        url, _id, date [y, m, d], license, then tags,
//                        platform, languages, dependencies, conflicts where
//                        the package gives them.
//   <url>                each package's zip archive at the path its "url"
//                        names (relative to the repository root).
//   restricted.json      JSON array of archive paths that are served only
//                        with a valid account query.
//   users.json           JSON object: e-mail -> hex MD5 of e-mail + password.
//
// restricted.json and users.json are the server's own configuration and are
// never served: the digests in users.json are enough to log in.
#include <string_view>

namespace tool_common {

inline constexpr std::string_view index_path = "package/index.json";
inline constexpr std::string_view restricted_list_path = "restricted.json";
inline constexpr std::string_view users_path = "users.json";
inline constexpr std::string_view login_test_path = "account/testlogin.json";

}  // namespace tool_common
