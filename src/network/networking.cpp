#include "network/networking.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <curl/curl.h>

#include <mutex>

#include "config/sha256.h"
#include "network/temp_file.h"
#include "network/transfer.h"
#include "network/transfer_limits.h"
#include "text/string_helpers.h"

namespace networking {

void init_network() {
    static std::once_flag once;
    // The outcome is deliberately ignored: a failed start shows up as failed
    // transfers, which every caller already handles.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

std::mutex g_error_mutex;
std::string g_last_error;
failure_facts g_last_facts;

void keep_error(std::string why, failure_facts facts = {}) {
    std::lock_guard<std::mutex> lock(g_error_mutex);
    g_last_error = std::move(why);
    g_last_facts = facts;
}

// A 200 answer that went wrong afterwards (too large, cut short) is no
// refusal by the server.
int refusal_status(const detail::transfer_result& result) { return result.status == 200 ? 0 : result.status; }

// The transfer's own reason, or the one the caller's sink had for stopping
// it; local: that reason is this machine's failure, not the server's.
void keep_outcome(const detail::transfer_result& result, bool ok, const std::string& own_reason, bool local = false) {
    if (ok) keep_error({});
    else if (!own_reason.empty()) keep_error(own_reason, {refusal_status(result), local});
    else keep_error(result.error, {refusal_status(result), false});
}

std::string too_large(std::uint64_t limit) {
    return "the answer is larger than " + std::to_string(limit) + " bytes";
}

}  // namespace

std::string last_transfer_error() {
    std::lock_guard<std::mutex> lock(g_error_mutex);
    return g_last_error;
}

failure_facts last_transfer_facts() {
    std::lock_guard<std::mutex> lock(g_error_mutex);
    return g_last_facts;
}

std::optional<std::string> get_url(std::string_view url, int* status, const progress_observer& progress) {
    auto answer = get_url_if_changed(url, {}, progress);
    if (status) *status = answer.status;
    return std::move(answer.body);
}

conditional_text get_url_if_changed(std::string_view url, const body_validators& known,
                                    const progress_observer& progress) {
    conditional_text answer;
    const std::string target(string_helpers::trim_right(url));

    // The body is text: it ends at the first zero byte. The rest is still read,
    // so that a cut transfer is noticed.
    std::string body;
    bool ended = false;
    const std::uint64_t limit = current_transfer_limits().max_text_bytes;
    std::uint64_t received = 0;
    auto collect = [&](std::string_view chunk) {
        received += chunk.size();
        if (received > limit) return false;
        if (ended) return true;
        const auto zero = chunk.find('\0');
        ended = zero != std::string_view::npos;
        body.append(chunk.substr(0, zero));
        return true;
    };
    const auto result = detail::perform_get(target, collect, progress, known.empty() ? nullptr : &known);
    answer.status = result.status;
    if (result.not_modified) {
        keep_error({});
        answer.unchanged = true;
        // A server may leave out what did not change; the copy keeps its own.
        answer.validators = result.validators.empty() ? known : result.validators;
        return answer;
    }
    // A cut body is no answer: half an index would read as an empty catalogue.
    const bool ok = result.complete && !body.empty();
    keep_outcome(result, ok, received > limit ? too_large(limit) : result.complete ? "the answer is empty" : "");
    if (!ok) return answer;
    answer.body = std::move(body);
    answer.validators = result.validators;
    return answer;
}

std::optional<std::string> get_url_to_tempfile(std::string_view url,
                                               const progress_observer& progress) {
    const std::string target(string_helpers::trim_right(url));
    auto file = temp_file::create();
    if (!file) {
        keep_error("cannot create a temporary file", {.local = true});
        return std::nullopt;
    }

    const std::uint64_t limit = current_transfer_limits().max_archive_bytes;
    std::uint64_t received = 0;
    auto store = [&](std::string_view chunk) {
        received += chunk.size();
        return received <= limit && file->write_all(chunk);
    };
    const auto result = detail::perform_get(target, store, progress);
    // Leaving scope on failure deletes the file.
    const bool ok = result.complete && file->close();
    keep_outcome(result, ok, received > limit ? too_large(limit) : result.complete ? file->write_failure() : "",
                 received <= limit && result.complete);
    if (!ok) return std::nullopt;
    return std::move(*file).keep();
}

namespace {

// One download of download_many: its file, digest and counts.
struct download_state {
    std::optional<temp_file> file;
    config::sha256_hasher hasher;
    std::uint64_t received = 0;
    std::uint64_t announced = 0;
    bool write_failed = false;
};

}  // namespace

void download_many(const std::vector<download_request>& requests, std::size_t max_parallel,
                   const std::function<bool(const combined_progress&)>& progress,
                   const std::function<bool(std::size_t, download_outcome)>& done) {
    const std::uint64_t limit = current_transfer_limits().max_archive_bytes;
    std::vector<download_state> states(requests.size());
    combined_progress total;
    bool stopped = false;

    // Requests that cannot even start are reported at once; the others run.
    std::vector<detail::get_request> runnable;
    std::vector<std::size_t> index_of;
    for (std::size_t k = 0; k < requests.size() && !stopped; ++k) {
        download_state& state = states[k];
        state.file = temp_file::create_in(requests[k].folder);
        std::string why;
        std::optional<detail::get_request> request;
        if (!state.file) {
            why = "cannot create a file in " + requests[k].folder;
        } else {
            auto sink = [&state, limit](std::string_view chunk) {
                state.received += chunk.size();
                if (state.received > limit || !state.file->write_all(chunk) || !state.hasher.update(chunk)) {
                    state.write_failed = true;
                    return false;
                }
                return true;
            };
            auto observe = [&, k](const download_progress& p) {
                if (stopped) return false;
                const std::uint64_t announced = p.expected.value_or(0);
                total.expected += announced - states[k].announced;
                states[k].announced = announced;
                total.received = 0;
                for (const auto& s : states) total.received += std::min(s.received, limit);
                total.latest = std::max(total.latest, k);
                if (progress && !progress(total)) stopped = true;
                return !stopped;
            };
            request = detail::get_request::make(std::string(string_helpers::trim_right(requests[k].url)), sink,
                                                observe, why);
        }
        if (!request) {
            const bool no_file = !state.file;
            state.file.reset();
            stopped = !done(k, download_outcome{std::nullopt, why, {.local = no_file}});
            continue;
        }
        runnable.push_back(std::move(*request));
        index_of.push_back(k);
    }
    if (stopped) return;

    auto finished = [&](std::size_t r, const detail::transfer_result& result) {
        const std::size_t k = index_of[r];
        download_state& state = states[k];
        download_outcome outcome;
        // Not flushed: nothing relies on an archive surviving a power cut.
        // Whoever uses it again later checks its SHA-256 first, and an
        // installation flushes what it extracted, not what it downloaded.
        if (result.complete && state.file->close()) {
            if (auto digest = state.hasher.hex_digest())
                outcome.file = downloaded_file{std::move(*state.file).keep(), std::move(*digest)};
        }
        if (!outcome.file) {
            outcome.error = state.received > limit ? too_large(limit)
                            : state.write_failed ? state.file->write_failure()
                                                 : result.error;
            outcome.facts = {refusal_status(result), state.received <= limit && state.write_failed};
        }
        state.file.reset();  // a failed download leaves no file behind
        if (!done(k, std::move(outcome))) stopped = true;
        return !stopped;
    };
    detail::transfer_many(runnable, max_parallel, finished, [&] { return !stopped; });
}

}  // namespace networking
