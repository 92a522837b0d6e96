// Requests to the package server. Every URL is the settings' base URL (ending
// in "/") followed directly by the path; nothing is percent-encoded, so the
// account name travels with its at-sign as typed.
#include "network/server_requests.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "network/networking.h"
#include "text/string_helpers.h"

namespace server_requests {
namespace {

constexpr std::size_t max_query_length = 256;

std::string base_url() {
    const auto& url = config::current().base_url;
    return std::string(string_helpers::trim_right(url ? *url : config::default_server_url()));
}

}  // namespace

std::optional<std::vector<package_info::package>> get_all_packages() {
    auto text = networking::get_url(base_url() + "package/index.json");
    if (!text) return std::nullopt;
    try {
        std::vector<package_info::package> list;
        // Anything but a JSON array is an empty catalogue, not a failure.
        const auto index = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
        if (!index.is_array()) return list;
        list.reserve(index.size());
        for (const auto& element : index) list.push_back(package_info::package_from_json(&element));
        return list;
    } catch (...) {
        // An index that could not be read at all must not pass for an empty one.
        return std::nullopt;
    }
}

bool test_login() {
    const std::string query = auth_query_string();
    if (query.empty()) return false;
    auto answer = networking::get_url(base_url() + "account/testlogin.json?" + query);
    return answer && answer->find("\"okay\"") != std::string::npos;
}

std::string auth_query_string() {
    std::string user, digest;
    if (!config::get_auth(user, digest)) return {};
    const std::string salt = gensalt();
    config::salt_password(digest, salt);
    std::string query = "username=";
    query += string_helpers::trim_right(user);
    query += "&password=";
    query += string_helpers::trim_right(digest);
    query += "&salt=";
    query += salt;
    // Queries are held in 256 characters; one with a very long account name is cut.
    if (query.size() > max_query_length) query.resize(max_query_length);
    return std::string(string_helpers::trim_right(query));
}

}  // namespace server_requests
