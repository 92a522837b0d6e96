#include "network/curl_library.h"

#include <cstdio>
#include <mutex>
#include <optional>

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

struct load_outcome {
    // Never closed: a transfer of another thread may still be inside libcurl
    // while the process ends, and libcurl's own global state (TLS, resolver
    // threads) is never torn down (no curl_global_cleanup), so the library
    // stays until the process goes. Loading it costs once per process.
    std::optional<config::shared_library> library;
    functions table{};
    std::string why;  // empty when loaded
};

load_outcome* g_outcome = nullptr;
std::once_flag g_once;

template <typename F>
bool bind(const config::shared_library& library, F& slot, const char* name, std::string* why) {
    slot = library.function<F>(name, why);
    return slot != nullptr;
}

std::string version_text(unsigned number) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u", (number >> 16) & 0xff, (number >> 8) & 0xff, number & 0xff);
    return text;
}

// Opens the library, binds every function and starts libcurl; the reason
// ("cannot load libcurl.so.4: ...") when any step fails.
std::string load_once(load_outcome& out) {
    const std::string head = std::string("cannot load ") + library_name + ": ";
    std::string why;
    auto library = config::shared_library::open(library_name, &why);
    if (!library) return head + why;
    functions& t = out.table;
    const bool bound =
        bind(*library, t.global_init, "curl_global_init", &why) &&
        bind(*library, t.version_info, "curl_version_info", &why) &&
        bind(*library, t.easy_init, "curl_easy_init", &why) &&
        bind(*library, t.easy_cleanup, "curl_easy_cleanup", &why) &&
        bind(*library, t.easy_duphandle, "curl_easy_duphandle", &why) &&
        bind(*library, t.easy_perform, "curl_easy_perform", &why) &&
        bind(*library, t.easy_setopt, "curl_easy_setopt", &why) &&
        bind(*library, t.easy_getinfo, "curl_easy_getinfo", &why) &&
        bind(*library, t.easy_strerror, "curl_easy_strerror", &why) &&
        bind(*library, t.easy_header, "curl_easy_header", &why) &&
        bind(*library, t.slist_append, "curl_slist_append", &why) &&
        bind(*library, t.slist_free_all, "curl_slist_free_all", &why) &&
        bind(*library, t.url, "curl_url", &why) &&
        bind(*library, t.url_cleanup, "curl_url_cleanup", &why) &&
        bind(*library, t.url_set, "curl_url_set", &why) &&
        bind(*library, t.url_get, "curl_url_get", &why) &&
        bind(*library, t.free, "curl_free", &why) &&
        bind(*library, t.multi_init, "curl_multi_init", &why) &&
        bind(*library, t.multi_cleanup, "curl_multi_cleanup", &why) &&
        bind(*library, t.multi_add_handle, "curl_multi_add_handle", &why) &&
        bind(*library, t.multi_remove_handle, "curl_multi_remove_handle", &why) &&
        bind(*library, t.multi_perform, "curl_multi_perform", &why) &&
        bind(*library, t.multi_info_read, "curl_multi_info_read", &why) &&
        bind(*library, t.multi_poll, "curl_multi_poll", &why);
    if (!bound) return head + why;
    const curl_version_info_data* info = t.version_info(CURLVERSION_NOW);
    if (!info || info->version_num < oldest_version)
        return head + "it is version " + (info && info->version ? info->version : "unknown") + "; cvpm needs " +
               version_text(oldest_version) + " or later";
    // Kept from here on, even when it does not start: global_init may have
    // left threads or handlers behind that point into it.
    out.library = std::move(library);
    if (const CURLcode rc = t.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
        return std::string(library_name) + " could not start (curl_global_init failed with code " +
               std::to_string(static_cast<int>(rc)) + ")";
    return {};
}

}  // namespace

bool load(std::string* why) {
    std::call_once(g_once, [] {
        // Never deleted: see load_outcome.
        auto* outcome = new load_outcome;
        outcome->why = load_once(*outcome);
        g_outcome = outcome;
    });
    if (!g_outcome->why.empty()) {
        if (why) *why = g_outcome->why;
        return false;
    }
    return true;
}

// Through load(), so that a call made out of turn finds the table filled.
const functions& loaded() {
    load();
    return g_outcome->table;
}

}  // namespace networking::curl
