#include "network/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <cstdlib>
#include <chrono>
#include <optional>

#include "network/curl_handle.h"
#include "network/transfer_error.h"
#include "network/transfer_limits.h"
#include "text/string_helpers.h"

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
    bool file = false;  // a repository in a folder: read by libcurl, no network
};

bool path_is_json(std::string_view path) {
    auto dot = path.rfind('.');
    return dot != std::string_view::npos && path.substr(dot) == ".json";
}

std::optional<url_facts> inspect_url(const std::string& url) {
    curl_url_ptr parsed(curl::url());
    if (!parsed || curl::url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;

    char* raw = nullptr;
    if (curl::url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return std::nullopt;
    curl_text_ptr scheme(raw);  // lower-cased by the parser
    std::string_view s(scheme.get());
    if (s != "http" && s != "https" && s != "file") return std::nullopt;

    url_facts facts;
    facts.https = s == "https";
    facts.file = s == "file";
    raw = nullptr;
    // Decoded like the path the server will see; an undecodable path is judged as written.
    if (curl::url_get(parsed.get(), CURLUPART_PATH, &raw, CURLU_URLDECODE) != CURLUE_OK) {
        raw = nullptr;
        if (curl::url_get(parsed.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK) return std::nullopt;
    }
    curl_text_ptr path(raw);
    facts.json = path_is_json(path.get());
    return facts;
}

struct transfer_context {
    CURL* easy = nullptr;
    bool file = false;  // no HTTP status: a read that goes on is the whole answer
    const body_sink* sink = nullptr;
    const progress_observer* progress = nullptr;
    std::optional<download_progress> last_reported;
    std::chrono::steady_clock::time_point last_asked;
    bool stopped_by_caller = false;
};

long response_code(CURL* easy) noexcept {
    long code = 0;
    if (curl::easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
    return code;
}

// A folder's file has no status; its bytes are its answer.
bool answer_is_ok(const transfer_context* ctx) noexcept { return ctx->file || response_code(ctx->easy) == 200; }

// libcurl calls these from C: nothing may be thrown through them.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* ctx = static_cast<transfer_context*>(user);
    const size_t bytes = size * count;
    // Error pages are never read; refusing them ends the transfer at once.
    if (!answer_is_ok(ctx)) return 0;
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
    if (answer_is_ok(ctx)) {
        now.received = static_cast<std::uint64_t>(dl_now);
        if (dl_total > 0) now.expected = static_cast<std::uint64_t>(dl_total);
    }
    // libcurl calls several times a second even when nothing moved; the
    // observer hears of a standstill once a second, so that it can still
    // stop a transfer to a silent server.
    const auto time = std::chrono::steady_clock::now();
    if (ctx->last_reported && ctx->last_reported->received == now.received &&
        ctx->last_reported->expected == now.expected && time - ctx->last_asked < std::chrono::seconds(1))
        return 0;
    ctx->last_reported = now;
    ctx->last_asked = time;
    try {
        if ((*ctx->progress)(now)) return 0;
    } catch (...) {
    }
    ctx->stopped_by_caller = true;
    return 1;  // non-zero aborts the transfer
}

// A validator fit to go back to the server as a header value: printable
// ASCII only, so that no value can end the header line and start another.
constexpr std::size_t max_validator_length = 256;

bool sendable(std::string_view value) {
    return !value.empty() && value.size() <= max_validator_length &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::string header_of_last_answer(CURL* easy, const char* name) {
    struct curl_header* h = nullptr;
    if (curl::easy_header(easy, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h || !h->value) return {};
    std::string value(h->value);
    return sendable(value) ? value : std::string();
}

// Applies every setting of the client's GET requests; false when libcurl
// refused one (then the request is not made at all).
bool configure(curl_handle& handle, const std::string& url, const url_facts& facts,
               transfer_context& ctx, const body_validators* if_changed) {
    CURL* e = handle.get();
    const transfer_limits limits = current_transfer_limits();
    bool ok = true;
    auto check = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };

    check(curl::easy_setopt(e, CURLOPT_URL, url.c_str()));
    check(curl::easy_setopt(e, CURLOPT_HTTPGET, 1L));
    // CURLOPT_NOSIGNAL stays off: the resolver is threaded (no alarm signals),
    // and with it off libcurl keeps a peer's hang-up from raising SIGPIPE.
    check(curl::easy_setopt(e, CURLOPT_USERAGENT, user_agent));
    // Each request may use its own scheme only: a folder is read only when the
    // settings name one, and no server can redirect a request into this
    // machine's files (file:// is never among the redirect protocols).
    check(curl::easy_setopt(e, CURLOPT_PROTOCOLS_STR, facts.file ? "file" : "http,https"));
    check(curl::easy_setopt(e, CURLOPT_FOLLOWLOCATION, facts.file ? 0L : 1L));
    check(curl::easy_setopt(e, CURLOPT_MAXREDIRS, max_redirects));
    // A request that began over TLS must not be talked down to plain HTTP by a
    // redirect: the query may carry the account's salted digest.
    check(curl::easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, facts.https ? "https" : "http,https"));

    check(curl::easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    check(curl::easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    if (auto bundle = ca_bundle_from_environment())
        check(curl::easy_setopt(e, CURLOPT_CAINFO, bundle->c_str()));

    check(curl::easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_ms));
    check(curl::easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L));
    check(curl::easy_setopt(e, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds));

    // JSON texts (the index above all) compress well, and a static server can
    // send a stored gzip copy. libcurl hands the sink decoded bytes, so the
    // size caps count what the text really is, not what crossed the wire.
    // Archives are already compressed and are hashed as they arrive: asked
    // for as they are.
    if (facts.json) check(curl::easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip"));

    // Every fetch must come from the server itself, never from a cache on the way.
    ok = ok && handle.add_header(facts.json ? json_accept : text_accept) &&
         handle.add_header("Cache-Control: no-cache") && handle.add_header("Pragma: no-cache");
    // The copy the caller holds; a server that does not know these headers
    // ignores them and answers as it always does.
    if (if_changed && sendable(if_changed->etag))
        ok = ok && handle.add_header(("If-None-Match: " + if_changed->etag).c_str());
    if (if_changed && sendable(if_changed->last_modified))
        ok = ok && handle.add_header(("If-Modified-Since: " + if_changed->last_modified).c_str());
    ok = ok && handle.apply_headers();

    // Bodies of megabytes arrive in fewer, larger pieces: one receive and one
    // write per 256 kB instead of per 16 kB (libcurl's default).
    check(curl::easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024));
    check(curl::easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body));
    check(curl::easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(&ctx)));
    if (*ctx.progress) {
        check(curl::easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress));
        check(curl::easy_setopt(e, CURLOPT_XFERINFODATA, static_cast<void*>(&ctx)));
        check(curl::easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
    }
    return ok;
}

}  // namespace

bool is_json_request(const std::string& url) {
    auto facts = inspect_url(url);
    return facts && facts->json;
}

struct get_request::parts {
    std::string url;
    body_sink sink;
    progress_observer progress;
    curl_handle handle = curl_handle::make();
    transfer_context ctx;
    bool conditional = false;
    char detail[CURL_ERROR_SIZE] = "";
};

get_request::get_request(std::unique_ptr<parts> p) : parts_(std::move(p)) {}
get_request::~get_request() = default;
get_request::get_request(get_request&&) noexcept = default;
get_request& get_request::operator=(get_request&&) noexcept = default;

std::optional<get_request> get_request::make(const std::string& url, body_sink sink, progress_observer progress,
                                             const body_validators* if_changed, std::string* why) {
    // Before the address is read: libcurl's own parser reads it.
    if (!curl::load(why)) return std::nullopt;
    auto facts = inspect_url(url);
    if (!facts) {
        if (why) *why = "not a web address: " + string_helpers::shown_url(url);
        return std::nullopt;
    }
    auto p = std::make_unique<parts>();
    p->url = url;
    p->sink = std::move(sink);
    p->progress = std::move(progress);
    if (!p->handle) {
        if (why) *why = "the network library could not start";
        return std::nullopt;
    }
    p->ctx.easy = p->handle.get();
    p->ctx.file = facts->file;
    p->ctx.sink = &p->sink;
    p->ctx.progress = &p->progress;
    p->conditional = if_changed && !if_changed->empty();
    if (!configure(p->handle, p->url, *facts, p->ctx, if_changed) ||
        curl::easy_setopt(p->handle.get(), CURLOPT_ERRORBUFFER, p->detail) != CURLE_OK) {
        if (why) *why = "the network library could not be set up";
        return std::nullopt;
    }
    return get_request(std::move(p));
}

CURL* get_request::easy() const { return parts_->handle.get(); }

transfer_result get_request::finish(int curl_code) {
    const auto rc = static_cast<CURLcode>(curl_code);
    const std::string& url = parts_->url;
    transfer_result result;
    result.status = static_cast<int>(response_code(easy()));
    if (parts_->ctx.stopped_by_caller) return result;
    if (parts_->ctx.file) {
        // A folder answers with its file or not at all.
        if (rc != CURLE_OK) {
            result.error = "cannot read " + string_helpers::shown_url(url) +
                           (rc == CURLE_FILE_COULDNT_READ_FILE ? ": no such file" : std::string(": ") + parts_->detail);
            return result;
        }
        result.status = 200;
        result.complete = true;
        return result;
    }
    result.validators = {header_of_last_answer(easy(), "ETag"), header_of_last_answer(easy(), "Last-Modified")};
    // Only a question that was asked can be answered "not modified".
    if (result.status == 304 && parts_->conditional && rc == CURLE_OK) {
        result.not_modified = true;
        return result;
    }
    // An error page is refused by the body callback, which libcurl then
    // reports as a write error: the status is the real reason. A redirect
    // that failed is the exception: the redirect is what went wrong.
    const bool failed_redirect = result.status >= 300 && result.status < 400 && rc != CURLE_OK;
    if (result.status != 0 && result.status != 200 && !failed_redirect) {
        result.error = "the server answered HTTP " + std::to_string(result.status) + " for " + string_helpers::shown_url(url);
        return result;
    }
    if (rc != CURLE_OK) {
        result.error = describe_transfer_failure(easy(), rc, url, parts_->detail);
        return result;
    }

    // libcurl already fails a short body, but a file that is later unpacked
    // must never be a cut one, so the count is checked here as well.
    curl_off_t announced = -1, received = 0;
    if (curl::easy_getinfo(easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK ||
        curl::easy_getinfo(easy(), CURLINFO_SIZE_DOWNLOAD_T, &received) != CURLE_OK)
        return result;
    result.complete = announced < 0 || announced == received;
    if (!result.complete) result.error = "the answer from " + string_helpers::shown_url(url) + " was cut short";
    return result;
}

transfer_result perform_get(const std::string& url, const body_sink& sink,
                            const progress_observer& progress, const body_validators* if_changed) {
    transfer_result failed;
    auto request = get_request::make(url, sink, progress, if_changed, &failed.error);
    if (!request) {
        failed.not_started_here = !curl::load();
        return failed;
    }
    return request->finish(curl::easy_perform(request->easy()));
}

namespace {

struct curl_multi_deleter {
    void operator()(CURLM* m) const noexcept { curl::multi_cleanup(m); }
};

}  // namespace

void transfer_many(std::vector<get_request>& requests, std::size_t max_parallel,
                   const std::function<bool(std::size_t, const transfer_result&)>& done,
                   const std::function<bool()>& keep_going) {
    std::string why;
    std::unique_ptr<CURLM, curl_multi_deleter> multi(curl::load(&why) ? curl::multi_init() : nullptr);
    std::map<CURL*, std::size_t> running;
    std::size_t next = 0;
    bool stop = !multi;
    // Requests that never started still get their outcome, so that every
    // caller hears of every request once.
    if (!multi)
        for (std::size_t k = 0; k < requests.size(); ++k)
            done(k, transfer_result{false, 0, why.empty() ? "the network library could not start" : why});
    while (!stop) {
        while (running.size() < std::max<std::size_t>(max_parallel, 1) && next < requests.size()) {
            CURL* easy = requests[next].easy();
            if (curl::multi_add_handle(multi.get(), easy) != CURLM_OK) {
                stop = !done(next, transfer_result{false, 0, "the network library could not start a transfer"});
                ++next;
                if (stop) break;
                continue;
            }
            running.emplace(easy, next++);
        }
        if (stop || running.empty()) break;
        int still = 0;
        curl::multi_perform(multi.get(), &still);
        int queued = 0;
        while (CURLMsg* msg = curl::multi_info_read(multi.get(), &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            const CURLcode rc = msg->data.result;
            curl::multi_remove_handle(multi.get(), easy);
            const auto it = running.find(easy);
            if (it == running.end()) continue;
            const std::size_t index = it->second;
            running.erase(it);
            if (!done(index, requests[index].finish(rc))) stop = true;
            if (stop) break;
        }
        if (!stop && keep_going && !keep_going()) stop = true;
        if (!stop && !running.empty()) curl::multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    for (auto& [easy, index] : running) curl::multi_remove_handle(multi.get(), easy);
}

}  // namespace networking::detail
