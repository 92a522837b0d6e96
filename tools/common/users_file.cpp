/*
 * Reads and writes the accounts table. load_users reads a file whole and passes its text to
 * parse_users, which checks every value before it returns the map. users_to_json turns a table
 * back into indented JSON text. Failures return nothing and put the reason in why only when why is
 * given.
 */
#include "tools/common/users_file.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tool_common {

namespace {

// True only for exactly 32 characters, each a digit or 'a' to 'f'; upper-case hex such as "ABCD…"
// fails.
bool is_digest(const std::string& s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::optional<users_table> parse_users(const std::string& text, std::string* why) {
    // With exceptions off, bad JSON becomes a discarded value instead of throwing, and the next
    // test catches it.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) {
        if (why) *why = "users file is not a JSON object";
        return std::nullopt;
    }
    users_table users;
    // The first bad value stops the parse, so no partial table is ever returned.
    for (const auto& [email, digest] : doc.items()) {
        if (!digest.is_string() || !is_digest(digest.get<std::string>())) {
            if (why)
                *why = "users file: the digest of \"" + email + "\" is not 32 lower-case hex characters";
            return std::nullopt;
        }
        users[email] = digest.get<std::string>();
    }
    return users;
}

std::optional<users_table> load_users(const std::filesystem::path& file, std::string* why) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (why) *why = file.string() + ": cannot read";
        return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string reason;
    auto users = parse_users(ss.str(), &reason);
    // The file name goes in front, so the reason reads "PATH: users file …".
    if (!users && why) *why = file.string() + ": " + reason;
    return users;
}

std::string users_to_json(const users_table& users) {
    // std::map yields keys in sorted order, so the same table always gives the same text, indented
    // by two spaces and ending in a line end.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [email, digest] : users) doc[email] = digest;
    return doc.dump(2) + "\n";
}

}  // namespace tool_common
