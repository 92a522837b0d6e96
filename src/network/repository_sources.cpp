#include "network/repository_sources.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "config/config.h"
#include "network/curl_handle.h"
#include "text/string_helpers.h"

namespace networking {

namespace {

// The case-insensitive comparison covers only the first prefix.size() characters, and a string
// shorter than the prefix never matches.
bool starts_with_insensitive(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && string_helpers::compare_strings_insensitive(s.substr(0, prefix.size()), prefix);
}

// The trailing slash makes a root usable as a prefix: "/srv/repo/" does not match "/srv/repo2/x",
// while "/srv/repo" would.
std::string with_slash(std::string url) {
    if (url.empty() || url.back() != '/') url += '/';
    return url;
}

// The file a file:// URL reads, decoded as libcurl decodes it.
std::optional<std::string> file_path_of(const std::string& url) {
    // Nothing is returned when the handle cannot be made, the URL does not parse or its path
    // cannot be extracted. curl_text_ptr takes ownership of the string libcurl allocated.
    curl_url_ptr parsed(curl::url());
    if (!parsed || curl::url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* raw = nullptr;
    if (curl::url_get(parsed.get(), CURLUPART_PATH, &raw, CURLU_URLDECODE) != CURLUE_OK) return std::nullopt;
    curl_text_ptr path(raw);
    return std::string(path.get());
}

// realpath follows every link and removes "." and ".." steps, and it fails when the path does not
// exist.
std::optional<std::string> resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return std::nullopt;
    return std::string(buffer);
}

// The mutex guards both swapping and calling g_observer, so a download thread never calls an
// observer while a scope is replacing it.
std::mutex g_observer_mutex;
mirror_observer g_observer;

}  // namespace

bool is_folder_url(std::string_view url) { return starts_with_insensitive(url, "file://"); }

// The first problem found is the one reported, and character checks come before step checks, so
// "/a/%2e" is reported as an absolute path.
std::optional<std::string> unsafe_repository_path(std::string_view rel) {
    const std::string shown = "'" + string_helpers::shown_text(rel) + "'";
    if (rel.empty()) return "an empty path";
    if (rel.front() == '/') return shown + " is an absolute path";
    for (const char c : rel) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return shown + " holds a control character";
        if (c == '\\') return shown + " holds a backslash";
        // Readers decode escapes: "%2e%2e" would be a step up.
        if (c == '%') return shown + " holds a %-escape";
        if (c == '?' || c == '#') return shown + " holds a query or fragment";
    }
    std::size_t start = 0;
    // Using <= gives a trailing slash a final empty step. For "package/archives/" (size 17), the
    // third pass has start 17, find returns npos, end is 17 and the empty step is rejected.
    while (start <= rel.size()) {
        const auto end = std::min(rel.find('/', start), rel.size());
        const auto step = rel.substr(start, end - start);
        if (step.empty()) return shown + " has an empty step";
        if (step == "." || step == "..") return shown + " steps through '" + std::string(step) + "'";
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> leaves_folder(const std::string& root_url, const std::string& url) {
    // libcurl decodes the addresses: without it, no file of the folder is read at all.
    if (std::string why; !curl::load(&why)) return why;
    const auto root_path = file_path_of(root_url);
    const auto file_path = file_path_of(url);
    if (!root_path || !file_path) return "cannot read the folder address " + string_helpers::shown_url(url);
    const auto real_root = resolved(*root_path);
    const auto real_file = resolved(*file_path);
    if (!real_root || !real_file) return std::nullopt;  // the read says what is missing
    // With root /srv/repo the prefix is "/srv/repo/", so a link inside it that resolves to
    // /home/secret.txt fails this test and is reported.
    if (real_file->starts_with(with_slash(*real_root))) return std::nullopt;
    return string_helpers::shown_text(*file_path) + " leads outside the repository folder " +
           string_helpers::shown_text(*root_path) + " (to " + string_helpers::shown_text(*real_file) + ")";
}

std::vector<source_attempt> attempts_for(const std::string& url) {
    const auto& settings = config::current();
    const std::string base(string_helpers::trim_right(settings.base_url.value_or("")));
    std::vector<source_attempt> attempts;
    if (base.empty() || !url.starts_with(base)) {
        attempts.push_back({url, "", false});
        return attempts;
    }
    attempts.push_back({url, base, false});
    const std::string rest = url.substr(base.size());
    // The login test carries the account: the server's alone.
    if (rest.starts_with("account/")) return attempts;
    const std::string path = rest.substr(0, rest.find('?'));
    for (const auto& mirror : settings.mirrors) {
        const std::string root = with_slash(std::string(string_helpers::trim_right(mirror)));
        if (root == with_slash(base)) continue;
        attempts.push_back({root + path, root, true});
    }
    return attempts;
}

// Only a missing status (no connection) or a 5xx is retried elsewhere, and only for a failure not
// marked local. A 404 or 403 is final.
bool worth_another_source(const failure_facts& facts, const std::string& error) {
    return !error.empty() && !facts.local && (facts.http_status == 0 || facts.http_status >= 500);
}

// The constructor saves the observer it replaces and the destructor puts it back, so nested scopes
// unwind in reverse order.
scoped_mirror_observer::scoped_mirror_observer(mirror_observer observer) {
    std::lock_guard lock(g_observer_mutex);
    previous_ = std::exchange(g_observer, std::move(observer));
}

scoped_mirror_observer::~scoped_mirror_observer() {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(previous_);
}

// The observer runs with the mutex held, so it must not create or destroy a
// scoped_mirror_observer, which locks the same non-recursive mutex.
void tell_mirror_answered(const mirror_notice& notice) {
    std::lock_guard lock(g_observer_mutex);
    if (g_observer) g_observer(notice);
}

// Errors pair with tried by index, and the loop stops at the shorter of the two. Example:
// "connection refused" and "the server answered HTTP 403" for a mirror m give "connection refused;
// mirror <m>: the server answered HTTP 403", followed by the public-archives note.
std::string all_sources_failed(const std::vector<source_attempt>& tried, const std::vector<std::string>& errors,
                               const std::vector<failure_facts>& facts) {
    std::string why = errors.empty() ? std::string("no source answered") : errors.front();
    for (std::size_t k = 1; k < errors.size() && k < tried.size(); ++k) {
        why += "; mirror " + string_helpers::shown_url(tried[k].root) + ": " + errors[k];
        if (k < facts.size() && (facts[k].http_status == 401 || facts[k].http_status == 403))
            why += " (mirrors serve public archives only: an account goes to the server alone)";
    }
    return why;
}

}  // namespace networking
