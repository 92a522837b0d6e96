#include "tools/server/account_check.h"

#include <openssl/crypto.h>

#include "tools/common/md5_hex.h"

namespace package_server {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

std::map<std::string, std::string> parse_query(std::string_view raw) {
    std::map<std::string, std::string> params;
    while (!raw.empty()) {
        std::size_t amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        std::size_t eq = pair.find('=');
        std::string name = percent_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
        if (!name.empty()) params.emplace(std::move(name), std::move(value));
        if (amp == std::string_view::npos) break;
        raw.remove_prefix(amp + 1);
    }
    return params;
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
    if (!user || !password || !salt || salt->empty()) return false;
    auto account = users.find(*user);
    if (account == users.end()) return false;
    std::string expected = tool_common::md5_hex(account->second + *salt);
    return !expected.empty() && password->size() == expected.size() &&
           CRYPTO_memcmp(password->data(), expected.data(), expected.size()) == 0;
}

}  // namespace package_server
