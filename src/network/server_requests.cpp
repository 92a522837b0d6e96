// Requests to the package server. Every URL is the settings' base URL (ending
// in "/") followed directly by the path; nothing is percent-encoded, so the
// account name travels with its at-sign as typed.
#include "network/server_requests.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "network/networking.h"
#include "network/repository_sources.h"
#include "text/string_helpers.h"
#include "text/utf8.h"

namespace server_requests {
namespace {

constexpr std::size_t max_query_length = 256;

// Operations run one at a time on one thread; a reader on another thread
// never sees a reason that is not its own.
thread_local std::string g_last_failure;

std::string base_url() {
    const auto& url = config::current().base_url;
    return std::string(string_helpers::trim_right(url ? *url : config::default_server_url()));
}

}  // namespace

std::optional<std::vector<package_info::package>> read_index(std::string_view text) {
    try {
        auto parse = [](std::string_view json) {
            return nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
        };
        // Checked first, so that the usual UTF-8 index of many megabytes is
        // not copied.
        const auto index = utf8::is_valid(text) ? parse(text) : parse(utf8::from_latin1(text));
        if (!index.is_array()) return std::nullopt;
        std::vector<package_info::package> list;
        list.reserve(index.size());
        for (const auto& element : index) list.push_back(package_info::package_from_json(&element));
        return list;
    } catch (...) {
        // An index that could not be read at all must not pass for an empty one.
        return std::nullopt;
    }
}

std::optional<std::vector<package_info::package>> get_all_packages(const networking::progress_observer& progress) {
    g_last_failure.clear();
    auto text = networking::get_url(base_url() + "package/index.json", nullptr, progress);
    if (!text) {
        g_last_failure = "the server gave no answer";
        return std::nullopt;
    }
    auto list = read_index(*text);
    if (!list) g_last_failure = "the server's answer is not a package catalogue";
    return list;
}

std::string last_failure() { return g_last_failure; }

bool test_login() {
    const std::string query = auth_query_string();
    if (query.empty()) return false;
    auto answer = networking::get_url(base_url() + "account/testlogin.json?" + query);
    return answer && answer->find("\"okay\"") != std::string::npos;
}

std::string auth_query_string() {
    std::string user, digest;
    // A folder has no account to ask: the digest is not handed to a file read.
    if (networking::is_folder_url(base_url())) return {};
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
