// Requests to the package server. Every URL is the settings' base URL (ending
// in "/") followed directly by the path; nothing is percent-encoded, so the
// account name travels with its at-sign as typed.
#include "network/server_requests.h"

#include "config/config.h"
#include "network/catalogue_signature.h"
#include "network/networking.h"
#include "network/repository_sources.h"
#include "text/string_helpers.h"
#include "text/utf8.h"

namespace server_requests {
namespace {

constexpr std::size_t max_query_length = 256;

std::string base_url() {
    const auto& url = config::current().base_url;
    return std::string(string_helpers::trim_right(url ? *url : config::default_server_url()));
}

}  // namespace

std::optional<std::vector<package_info::package>> read_index(std::string_view text) {
    // Read straight into records, without a document of the whole index.
    // Checked first, so that the usual UTF-8 index of many megabytes is not
    // copied. An index that could not be read at all gives nothing, never an
    // empty catalogue.
    try {
        if (utf8::is_valid(text)) return package_info::packages_from_json_array(text);
        return package_info::packages_from_json_array(utf8::from_latin1(text));
    } catch (...) {
        return std::nullopt;
    }
}

std::string index_url() { return base_url() + "package/index.json"; }

std::optional<std::vector<package_info::package>> get_all_packages(const networking::progress_observer& progress) {
    return get_all_packages_if_changed({}, progress).list;
}

catalogue_answer get_all_packages_if_changed(const networking::body_validators& known,
                                             const networking::progress_observer& progress) {
    catalogue_answer answer;
    auto fetched = networking::get_url_if_changed(index_url(), known, progress);
    if (fetched.unchanged) {
        // The copy the validators name was checked when it came.
        answer.unchanged = true;
        answer.validators = std::move(fetched.validators);
        return answer;
    }
    if (!fetched.body) {
        answer.no_answer = true;
        answer.failure = fetched.error.empty() ? "the server gave no answer" : std::move(fetched.error);
        answer.facts = fetched.facts;
        return answer;
    }
    // The exact bytes of the answer, before anything reads them.
    if (std::string refusal; !networking::catalogue_signature_accepted(*fetched.body, index_url(), &refusal)) {
        answer.failure = std::move(refusal);
        answer.signature_refused = true;
        return answer;
    }
    answer.list = read_index(*fetched.body);
    if (!answer.list) {
        answer.failure = "the server's answer is not a package catalogue";
        return answer;
    }
    answer.validators = std::move(fetched.validators);
    return answer;
}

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
