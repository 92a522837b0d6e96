#include "network/transfer.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdlib>
#include <optional>

#include "network/curl_handle.h"
#include "network/transfer_error.h"
#include "network/transfer_limits.h"

namespace networking::detail {
namespace {

constexpr const char* user_agent = "Corvane Package Manager / Fortran";
constexpr const char* json_accept = "Accept: application/json, text/javascript";
constexpr const char* text_accept = "Accept: text/*";

constexpr long max_redirects = 10;

// The usual variables for a private CA bundle (a company proxy's CA, a test
// CA). They only add trust anchors; verification itself is never switched off.
std::optional<std::string> ca_bundle_from_environment() {
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        const char* value = std::getenv(name);
        if (value && *value) return std::string(value);
    }
    return std::nullopt;
}

struct url_facts {
    bool https = false;
    bool json = false;
};

bool path_is_json(std::string_view path) {
    auto dot = path.rfind('.');
    return dot != std::string_view::npos && path.substr(dot) == ".json";
}

std::optional<url_facts> inspect_url(const std::string& url) {
    curl_url_ptr parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;

    char* raw = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return std::nullopt;
    curl_text_ptr scheme(raw);  // lower-cased by the parser
    std::string_view s(scheme.get());
    if (s != "http" && s != "https") return std::nullopt;

    url_facts facts;
    facts.https = s == "https";
    raw = nullptr;
    // Decoded like the path the server will see; an undecodable path is judged as written.
    if (curl_url_get(parsed.get(), CURLUPART_PATH, &raw, CURLU_URLDECODE) != CURLUE_OK) {
        raw = nullptr;
        if (curl_url_get(parsed.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK) return std::nullopt;
    }
    curl_text_ptr path(raw);
    facts.json = path_is_json(path.get());
    return facts;
}

struct transfer_context {
    CURL* easy = nullptr;
    const body_sink* sink = nullptr;
    const progress_observer* progress = nullptr;
    std::optional<download_progress> last_reported;
    bool stopped_by_caller = false;
};

long response_code(CURL* easy) noexcept {
    long code = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
    return code;
}

// libcurl calls these from C: nothing may be thrown through them.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* ctx = static_cast<transfer_context*>(user);
    const size_t bytes = size * count;
    // Error pages are never read; refusing them ends the transfer at once.
    if (response_code(ctx->easy) != 200) return 0;
    try {
        if ((*ctx->sink)(std::string_view(data, bytes))) return bytes;
    } catch (...) {
    }
    ctx->stopped_by_caller = true;
    return 0;
}

int on_progress(void* user, curl_off_t dl_total, curl_off_t dl_now, curl_off_t, curl_off_t) noexcept {
    auto* ctx = static_cast<transfer_context*>(user);
    download_progress now;
    // Until the 200 answer begins, the counts belong to redirects and mean nothing.
    if (response_code(ctx->easy) == 200) {
        now.received = static_cast<std::uint64_t>(dl_now);
        if (dl_total > 0) now.expected = static_cast<std::uint64_t>(dl_total);
    }
    // libcurl calls several times a second even when nothing moved.
    if (ctx->last_reported && ctx->last_reported->received == now.received &&
        ctx->last_reported->expected == now.expected)
        return 0;
    ctx->last_reported = now;
    try {
        if ((*ctx->progress)(now)) return 0;
    } catch (...) {
    }
    ctx->stopped_by_caller = true;
    return 1;  // non-zero aborts the transfer
}

// Applies every setting of the client's GET requests; false when libcurl
// refused one (then the request is not made at all).
bool configure(curl_handle& handle, const std::string& url, const url_facts& facts,
               transfer_context& ctx) {
    CURL* e = handle.get();
    const transfer_limits limits = current_transfer_limits();
    bool ok = true;
    auto check = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };

    check(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
    check(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
    // CURLOPT_NOSIGNAL stays off: the resolver is threaded (no alarm signals),
    // and with it off libcurl keeps a peer's hang-up from raising SIGPIPE.
    check(curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent));
    check(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    check(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
    check(curl_easy_setopt(e, CURLOPT_MAXREDIRS, max_redirects));
    // A request that began over TLS must not be talked down to plain HTTP by a
    // redirect: the query may carry the account's salted digest.
    check(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, facts.https ? "https" : "http,https"));

    check(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    check(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    if (auto bundle = ca_bundle_from_environment())
        check(curl_easy_setopt(e, CURLOPT_CAINFO, bundle->c_str()));

    check(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_ms));
    check(curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L));
    check(curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds));

    // Every fetch must come from the server itself, never from a cache on the way.
    ok = ok && handle.add_header(facts.json ? json_accept : text_accept) &&
         handle.add_header("Cache-Control: no-cache") && handle.add_header("Pragma: no-cache") &&
         handle.apply_headers();

    check(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body));
    check(curl_easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(&ctx)));
    if (*ctx.progress) {
        check(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress));
        check(curl_easy_setopt(e, CURLOPT_XFERINFODATA, static_cast<void*>(&ctx)));
        check(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
    }
    return ok;
}

}  // namespace

bool is_json_request(const std::string& url) {
    auto facts = inspect_url(url);
    return facts && facts->json;
}

std::string shown_url(const std::string& url) {
    return url.substr(0, url.find_first_of("?#"));
}

transfer_result perform_get(const std::string& url, const body_sink& sink,
                            const progress_observer& progress) {
    transfer_result result;
    auto facts = inspect_url(url);
    if (!facts) {
        result.error = "not a web address: " + shown_url(url);
        return result;
    }

    init_network();
    curl_handle handle = curl_handle::make();
    if (!handle) {
        result.error = "the network library could not start";
        return result;
    }

    transfer_context ctx;
    ctx.easy = handle.get();
    ctx.sink = &sink;
    ctx.progress = &progress;
    char detail[CURL_ERROR_SIZE] = "";
    if (!configure(handle, url, *facts, ctx) ||
        curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, detail) != CURLE_OK) {
        result.error = "the network library could not be set up";
        return result;
    }

    const CURLcode rc = curl_easy_perform(handle.get());
    result.status = static_cast<int>(response_code(handle.get()));
    if (ctx.stopped_by_caller) return result;
    // An error page is refused by the body callback, which libcurl then
    // reports as a write error: the status is the real reason. A redirect
    // that failed is the exception: the redirect is what went wrong.
    const bool failed_redirect = result.status >= 300 && result.status < 400 && rc != CURLE_OK;
    if (result.status != 0 && result.status != 200 && !failed_redirect) {
        result.error = "the server answered HTTP " + std::to_string(result.status) + " for " + shown_url(url);
        return result;
    }
    if (rc != CURLE_OK) {
        result.error = describe_transfer_failure(handle.get(), rc, url, detail);
        return result;
    }

    // libcurl already fails a short body, but a file that is later unpacked
    // must never be a cut one, so the count is checked here as well.
    curl_off_t announced = -1, received = 0;
    if (curl_easy_getinfo(handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK ||
        curl_easy_getinfo(handle.get(), CURLINFO_SIZE_DOWNLOAD_T, &received) != CURLE_OK)
        return result;
    result.complete = announced < 0 || announced == received;
    if (!result.complete) result.error = "the answer from " + shown_url(url) + " was cut short";
    return result;
}

}  // namespace networking::detail
