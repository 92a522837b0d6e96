/*
 * Parses and checks the account query of a request. parse_query turns the raw query into a map
 * from name to value. has_percent_escape screens the raw text for %XX escapes.
 * is_valid_account_query compares the sent password with the MD5 of the users file's digest
 * followed by the sent salt.
 */
#include "tools/server/account_check.h"

#include <cctype>

#include <openssl/crypto.h>

#include "tools/common/md5_hex.h"
#include "tools/server/http_message.h"

namespace package_server {

std::map<std::string, std::string> parse_query(std::string_view raw) {
    std::map<std::string, std::string> params;
    while (!raw.empty()) {
        std::size_t amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        std::size_t eq = pair.find('=');
        std::string name = percent_decode(pair.substr(0, eq));
        // A pair without "=" gets an empty value, and only the first "=" splits, so "k=v=w" gives
        // k = "v=w".
        std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
        // Empty names, as from "&&", are skipped, and emplace leaves a name already present
        // untouched, so the first value wins.
        if (!name.empty()) params.emplace(std::move(name), std::move(value));
        if (amp == std::string_view::npos) break;
        raw.remove_prefix(amp + 1);
    }
    return params;
}

bool has_percent_escape(std::string_view raw) {
    // A "%" counts only when two hex digits follow it inside the string: in "%%41" the first "%"
    // fails and the second matches.
    for (std::size_t at = raw.find('%'); at != std::string_view::npos; at = raw.find('%', at + 1))
        if (at + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[at + 1])) &&
            std::isxdigit(static_cast<unsigned char>(raw[at + 2])))
            return true;
    return false;
}

bool is_valid_account_query(const tool_common::users_table& users,
                            const std::map<std::string, std::string>& query) {
    auto field = [&](const char* name) -> const std::string* {
        auto it = query.find(name);
        return it == query.end() ? nullptr : &it->second;
    };
    const std::string* user = field("username");
    const std::string* password = field("password");
    const std::string* salt = field("salt");
    // An empty salt is refused here, so the bare stored digest can never pass as a password.
    if (!user || !password || !salt || salt->empty()) return false;
    auto account = users.find(*user);
    if (account == users.end()) return false;
    std::string expected = tool_common::md5_hex(account->second + *salt);
    // The length test comes first because CRYPTO_memcmp compares a fixed count of bytes, taking
    // the same time wherever they differ. An empty expected value never matches.
    return !expected.empty() && password->size() == expected.size() &&
           CRYPTO_memcmp(password->data(), expected.data(), expected.size()) == 0;
}

}  // namespace package_server
