#include "network/curl_library.h"

#include <cstdio>

#include "config/shared_library.h"

namespace networking::curl {
namespace {

// The oldest libcurl that has every function and option the client uses:
// CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR came in 7.85.0 (and
// curl_easy_header in 7.83.0). Since 7.84.0 curl_global_init is also safe to
// call while other threads run, which a first request on a worker thread of
// the graphical client does. Keep in step with the packages' Depends
// (packaging/CMakeLists.txt).
constexpr unsigned oldest_version = 0x075500;  // 7.85.0

std::string version_text(unsigned number) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u", (number >> 16) & 0xff, (number >> 8) & 0xff, number & 0xff);
    return text;
}

// Binds every function and starts libcurl; the reason ("cannot load
// libcurl.so.4: ...") when any step fails.
std::string start(const config::shared_library& library, functions& t) {
    const std::string head = std::string("cannot load ") + library_name + ": ";
    std::string why;
    const bool bound =
        library.bind(t.global_init, "curl_global_init", &why) &&
        library.bind(t.version_info, "curl_version_info", &why) &&
        library.bind(t.easy_init, "curl_easy_init", &why) &&
        library.bind(t.easy_cleanup, "curl_easy_cleanup", &why) &&
        library.bind(t.easy_duphandle, "curl_easy_duphandle", &why) &&
        library.bind(t.easy_perform, "curl_easy_perform", &why) &&
        library.bind(t.easy_setopt, "curl_easy_setopt", &why) &&
        library.bind(t.easy_getinfo, "curl_easy_getinfo", &why) &&
        library.bind(t.easy_strerror, "curl_easy_strerror", &why) &&
        library.bind(t.easy_header, "curl_easy_header", &why) &&
        library.bind(t.slist_append, "curl_slist_append", &why) &&
        library.bind(t.slist_free_all, "curl_slist_free_all", &why) &&
        library.bind(t.url, "curl_url", &why) &&
        library.bind(t.url_cleanup, "curl_url_cleanup", &why) &&
        library.bind(t.url_set, "curl_url_set", &why) &&
        library.bind(t.url_get, "curl_url_get", &why) &&
        library.bind(t.free, "curl_free", &why) &&
        library.bind(t.multi_init, "curl_multi_init", &why) &&
        library.bind(t.multi_cleanup, "curl_multi_cleanup", &why) &&
        library.bind(t.multi_add_handle, "curl_multi_add_handle", &why) &&
        library.bind(t.multi_remove_handle, "curl_multi_remove_handle", &why) &&
        library.bind(t.multi_perform, "curl_multi_perform", &why) &&
        library.bind(t.multi_info_read, "curl_multi_info_read", &why) &&
        library.bind(t.multi_poll, "curl_multi_poll", &why);
    if (!bound) return head + why;
    const curl_version_info_data* info = t.version_info(CURLVERSION_NOW);
    if (!info || info->version_num < oldest_version)
        return head + "it is version " + (info && info->version ? info->version : "unknown") + "; cvpm needs " +
               version_text(oldest_version) + " or later";
    // Kept even when it does not start (the library is never closed):
    // global_init may have left threads or handlers behind that point into it.
    if (const CURLcode rc = t.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
        return std::string(library_name) + " could not start (curl_global_init failed with code " +
               std::to_string(static_cast<int>(rc)) + ")";
    return {};
}

// Never deleted: a transfer of another thread may still be inside libcurl
// while the process ends, and libcurl's global state (TLS, resolver threads)
// is never torn down (no curl_global_cleanup).
config::library_on_first_use<functions>& library() {
    static auto* const once = new config::library_on_first_use<functions>(library_name, &start);
    return *once;
}

}  // namespace

bool load(std::string* why) { return library().load(why); }

// Through load(), so that a call made out of turn finds the table filled.
const functions& loaded() { return library().table(); }

}  // namespace networking::curl
