#include "network/networking.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <mutex>

#include "config/sha256.h"
#include "network/curl_library.h"
#include "network/repository_sources.h"
#include "network/temp_file.h"
#include "network/transfer.h"
#include "network/transfer_limits.h"
#include "text/string_helpers.h"

namespace networking {

bool init_network(std::string* why) { return curl::load(why); }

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
    else keep_error(result.error, {refusal_status(result), result.not_started_here});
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

namespace {

// The path of a file relative to the repository it came from, for a notice.
std::string path_in(const source_attempt& attempt) {
    std::string rest = attempt.url.substr(std::min(attempt.root.size(), attempt.url.size()));
    return rest.substr(0, rest.find('?'));
}

// Refuses, before any read, a folder's file that links out of the folder.
bool refused_folder_file(const source_attempt& attempt) {
    if (!is_folder_url(attempt.url) || attempt.root.empty()) return false;
    const auto why = leaves_folder(attempt.root, attempt.url);
    if (why) keep_error(*why, {.local = true});
    return why.has_value();
}

// Runs fetch on each source in turn while the failure is one another source
// may not have; tells the observer when a mirror answered, and otherwise
// leaves every source's reason as the last transfer's error.
// fetch(url, from_server) answers a Result that converts to true when it
// worked; a failure is the server's own answer when it gave one.
template <typename Result>
Result from_first_source(const std::string& url, const std::function<Result(const std::string&, bool)>& fetch) {
    const auto attempts = attempts_for(url);
    std::vector<std::string> errors;
    std::vector<failure_facts> facts;
    std::optional<Result> first;
    for (std::size_t k = 0; k < attempts.size(); ++k) {
        if (refused_folder_file(attempts[k])) break;
        Result got = fetch(attempts[k].url, k == 0);
        if (got) {
            if (k > 0) tell_mirror_answered({path_in(attempts[k]), string_helpers::shown_url(attempts[k].root), errors.front()});
            return got;
        }
        if (!first) first = std::move(got);
        errors.push_back(last_transfer_error());
        facts.push_back(last_transfer_facts());
        if (!worth_another_source(facts.back(), errors.back())) break;
    }
    if (errors.size() > 1) keep_error(all_sources_failed(attempts, errors, facts), facts.front());
    return first ? std::move(*first) : Result{};
}

conditional_text get_url_if_changed_once(const std::string& target, const body_validators& known,
                                         const progress_observer& progress);
std::optional<std::string> get_url_to_tempfile_once(const std::string& target, const progress_observer& progress);

}  // namespace

std::optional<std::string> get_url(std::string_view url, int* status, const progress_observer& progress) {
    auto answer = get_url_if_changed(url, {}, progress);
    if (status) *status = answer.status;
    return std::move(answer.body);
}

conditional_text get_url_if_changed(std::string_view url, const body_validators& known,
                                    const progress_observer& progress) {
    const std::string target(string_helpers::trim_right(url));
    // The validators name the server's copy: a mirror is asked for the body.
    auto answer = from_first_source<conditional_text>(target, [&](const std::string& u, bool from_server) {
        return get_url_if_changed_once(u, from_server ? known : body_validators{}, progress);
    });
    if (!answer) {
        answer.error = last_transfer_error();
        answer.facts = last_transfer_facts();
    }
    return answer;
}

std::optional<std::string> get_url_to_tempfile(std::string_view url, const progress_observer& progress) {
    const std::string target(string_helpers::trim_right(url));
    return from_first_source<std::optional<std::string>>(
        target, [&](const std::string& u, bool) { return get_url_to_tempfile_once(u, progress); });
}

namespace {

conditional_text get_url_if_changed_once(const std::string& target, const body_validators& known,
                                         const progress_observer& progress) {
    conditional_text answer;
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

std::optional<std::string> get_url_to_tempfile_once(const std::string& target, const progress_observer& progress) {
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

// One download of download_many: its file, digest and counts.
struct download_state {
    std::optional<temp_file> file;
    bool unmade = false;  // the file could not be made
    config::sha256_hasher hasher;
    std::uint64_t received = 0;
    std::uint64_t announced = 0;
    bool write_failed = false;
};

// The file is made when the first bytes arrive (or an empty answer ends),
// not when the transfer is asked for: twenty files made before the first
// connection held it up by milliseconds.
bool make_file(download_state& state, const std::string& folder) {
    if (!state.file && !state.unmade) {
        state.file = temp_file::create_in(folder);
        state.unmade = !state.file;
    }
    return state.file.has_value();
}

std::string unmade_file(const std::string& folder) { return "cannot create a file in " + folder; }

// What a finished transfer of download_many gives: the kept file with its
// digest, or why there is none.
download_outcome outcome_of(download_state& state, const std::string& folder, const detail::transfer_result& result,
                            std::uint64_t limit) {
    download_outcome outcome;
    // Not flushed: nothing relies on an archive surviving a power cut.
    // Whoever uses it again later checks its SHA-256 first, and an
    // installation flushes what it extracted, not what it downloaded.
    if (result.complete && make_file(state, folder) && state.file->close()) {
        if (auto digest = state.hasher.hex_digest())
            outcome.file = downloaded_file{std::move(*state.file).keep(), std::move(*digest)};
    }
    if (!outcome.file) {
        outcome.error = state.received > limit ? too_large(limit)
                        : state.unmade         ? unmade_file(folder)
                        : state.write_failed   ? state.file->write_failure()
                                               : result.error;
        outcome.facts = {refusal_status(result), state.received <= limit && (state.unmade || state.write_failed)};
    }
    state.file.reset();  // a failed download leaves no file behind
    return outcome;
}

void download_round(const std::vector<download_request>& requests, std::size_t max_parallel,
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
        auto sink = [&state, &folder = requests[k].folder, limit](std::string_view chunk) {
            state.received += chunk.size();
            if (state.received > limit || !make_file(state, folder) || !state.file->write_all(chunk) ||
                !state.hasher.update(chunk)) {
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
        std::string why;
        auto request = detail::get_request::make(std::string(string_helpers::trim_right(requests[k].url)), sink,
                                                 observe, nullptr, &why);
        if (!request) {
            // No transport on this machine: nothing a server or mirror could change.
            stopped = !done(k, download_outcome{std::nullopt, why, {.local = !init_network()}});
            continue;
        }
        runnable.push_back(std::move(*request));
        index_of.push_back(k);
    }
    if (stopped) return;

    auto finished = [&](std::size_t r, const detail::transfer_result& result) {
        const std::size_t k = index_of[r];
        if (!done(k, outcome_of(states[k], requests[k].folder, result, limit))) stopped = true;
        return !stopped;
    };
    detail::transfer_many(runnable, max_parallel, finished, [&] { return !stopped; });
}


// A request of download_many: its sources, and how far along them it has
// come.
struct pending_download {
    std::size_t index;
    std::vector<source_attempt> attempts;
    std::vector<std::string> errors;
    std::vector<failure_facts> facts;
};

// The outcome of a request's source in round: nothing when the next source
// is to be asked, otherwise the outcome to hand on (a mirror that answered
// is told about; the reasons of every source that failed are joined).
std::optional<download_outcome> settle(pending_download& p, std::size_t round, download_outcome outcome) {
    if (outcome.file) {
        if (round > 0)
            tell_mirror_answered({path_in(p.attempts[round]), string_helpers::shown_url(p.attempts[round].root),
                                  p.errors.front()});
        return outcome;
    }
    p.errors.push_back(outcome.error);
    p.facts.push_back(outcome.facts);
    if (round + 1 < p.attempts.size() && worth_another_source(outcome.facts, outcome.error)) return std::nullopt;
    if (p.errors.size() > 1) {
        outcome.error = all_sources_failed(p.attempts, p.errors, p.facts);
        outcome.facts = p.facts.front();
    }
    return outcome;
}

}  // namespace

void download_many(const std::vector<download_request>& requests, std::size_t max_parallel,
                   const std::function<bool(const combined_progress&)>& progress,
                   const std::function<bool(std::size_t, download_outcome)>& done) {
    // Each round asks the next source for the requests whose last source
    // could not answer; the server's round comes first, so a mirror is asked
    // only when the server has failed.
    using pending = pending_download;
    std::vector<pending> waiting;
    for (std::size_t k = 0; k < requests.size(); ++k)
        waiting.push_back({k, attempts_for(std::string(string_helpers::trim_right(requests[k].url))), {}, {}});
    bool stopped = false;
    for (std::size_t round = 0; !waiting.empty() && !stopped; ++round) {
        std::vector<download_request> asked;
        std::vector<pending*> of_asked;
        for (auto& p : waiting) {
            const auto& attempt = p.attempts[round];
            if (refused_folder_file(attempt)) {
                stopped = !done(p.index, download_outcome{std::nullopt, last_transfer_error(), {.local = true}});
                if (stopped) return;
                continue;
            }
            asked.push_back({attempt.url, requests[p.index].folder});
            of_asked.push_back(&p);
        }
        std::vector<pending> next;
        download_round(
            asked, max_parallel,
            [&](const combined_progress& p) {
                combined_progress mapped = p;
                mapped.latest = of_asked.empty() ? 0 : of_asked[std::min(p.latest, of_asked.size() - 1)]->index;
                const bool go = !progress || progress(mapped);
                if (!go) stopped = true;
                return go;
            },
            [&](std::size_t r, download_outcome outcome) {
                pending& p = *of_asked[r];
                auto settled = settle(p, round, std::move(outcome));
                if (!settled) {
                    next.push_back(std::move(p));
                    return true;
                }
                stopped = !done(p.index, std::move(*settled));
                return !stopped;
            });
        waiting = std::move(next);
    }
}

}  // namespace networking
