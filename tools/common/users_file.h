#pragma once
// The server's accounts: a JSON object mapping each e-mail address to the
// hex MD5 digest of e-mail + password, the same digest the client stores in
// place of the password.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tool_common {

using users_table = std::map<std::string, std::string>;  // e-mail -> digest

// Nothing, with the reason in why, unless the text is a JSON object whose
// values are all 32 lower-case hex characters.
std::optional<users_table> parse_users(const std::string& text, std::string* why = nullptr);
std::optional<users_table> load_users(const std::filesystem::path& file, std::string* why = nullptr);

std::string users_to_json(const users_table& users);

}  // namespace tool_common
