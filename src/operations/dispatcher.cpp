#include <cctype>
#include <functional>
#include <map>

#include "config/config.h"
#include "config/trust.h"
#include "network/networking.h"
#include "network/server_requests.h"
#include "operations/journal.h"
#include "operations/operations.h"
#include "operations/removal.h"
#include "packages/catalogue_names.h"
#include "packages/catalogue_validator.h"
#include "packages/db_lock.h"
#include "packages/local_database.h"

namespace operations {

namespace {

const char* operation_name(op_code op, bool with_name) {
    switch (op) {
        case op_update: return "UPDATE";
        case op_install: return "INSTALL";
        case op_upgrade: return with_name ? "UPGRADE ONE" : "UPGRADE";
        case op_remove: return "REMOVE";
        case op_info: return "INFO";
        case op_test_login: return "TEST LOGIN";
        case op_list:
        case op_list_installed: return "LIST";
        case op_homepage: return "HOMEPAGE";
        case op_update_flags: return "UPDATE_FLAGS";
        default: return "UNKNOWN";
    }
}

bool changes_database(op_code op) {
    return op == op_update || op == op_install || op == op_upgrade || op == op_remove || op == op_update_flags;
}

// The transport's reason for the last transfer, with what it was; false when
// that transfer did not fail.
bool note_transfer_failure() {
    const auto transport = networking::last_transfer_error();
    if (transport.empty()) return false;
    const auto facts = networking::last_transfer_facts();
    note_failure(transport, {.transfer = !facts.local, .http_status = facts.http_status});
    return true;
}

// The login test asks nothing without an account; with one, no answer is the
// transport's failure and any other answer a refusal.
void note_login_failure() {
    std::string user, digest;
    if (!config::get_auth(user, digest)) {
        note_failure_reason("no account is stored");
        return;
    }
    if (!note_transfer_failure()) note_failure_reason("the server did not accept the account " + user);
}

// The package a name stands for, when there is one.
std::optional<package_info::package> resolve(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    const auto id = local_database::get_package_id(*name);
    if (id < 0) {
        note_failure_reason(unknown_package_reason(*name));
        return std::nullopt;
    }
    return local_database::load_one_package(id);
}

// The keys that a fetched index is checked with, as one text: a catalogue
// saved under other keys, or none, is fetched and checked again rather than
// confirmed by a 304.
std::string trust_state() {
    const auto trusted = trust::load_trusted_keys();
    if (!trusted.required()) return {};
    std::string ids;
    for (const auto& k : trusted.keys) ids += k.id + ",";
    return ids + (trusted.problems.empty() ? "" : "unusable");
}

// The catalogue fetched before the database lock was taken, and the saved
// list as it was when the fetch began.
struct fetched_index {
    std::string index_url;
    std::string trust;  // the keys trusted when the fetch began
    server_requests::catalogue_answer answer;
    std::optional<local_database::saved_list_stamp> saved_before;
};
using fetched_catalogue = std::optional<fetched_index>;

fetched_catalogue fetch_catalogue() {
    fetched_index fetched;
    fetched.index_url = server_requests::index_url();
    fetched.saved_before = local_database::available_list_stamp();
    fetched.trust = trust_state();
    // Only the validator of the saved catalogue, fetched from this very
    // index, may be sent: a 304 keeps that catalogue as it is.
    networking::body_validators known;
    if (const auto saved = local_database::load_index_validator(fetched.index_url, fetched.trust))
        known = {saved->etag, saved->last_modified};
    // A cancel request stops the refresh even while the server says nothing.
    fetched.answer = server_requests::get_all_packages_if_changed(
        known, [](const networking::download_progress&) { return !cancel_requested(); });
    if (!fetched.answer.unchanged && !fetched.answer.list) {
        // The transport's reason when there was no answer; otherwise what
        // was wrong with the answer.
        const auto& answer = fetched.answer;
        if (cancel_requested()) note_failure_reason("cancelled");
        else if (answer.no_answer)
            note_failure(answer.failure, {.transfer = !answer.facts.local, .http_status = answer.facts.http_status});
        else note_failure_reason(answer.failure);
    }
    return fetched;
}

int save_catalogue(const fetched_catalogue& fetched, const report_fn& report) {
    if (!fetched) return 0;
    // The server still has the index of the saved catalogue: every file stays.
    if (fetched->answer.unchanged) return 1;
    const auto& list = fetched->answer.list;
    if (!list) return 0;
    // A list saved since this fetch began came from a fetch that may have
    // begun later, and an upgrade may already rest on it: this older answer
    // must not replace it. Fetching again here, under the lock, would let a
    // stalled server hold every other client up.
    if (local_database::available_list_stamp() != fetched->saved_before) {
        report(report_kind::status,
               "The catalogue was saved by another refresh while this one was fetching; this one's copy is "
               "discarded");
        return 1;
    }
    if (local_database::forget_index_validator() && local_database::save_available(*list)) {
        const auto& v = fetched->answer.validators;
        // Without it the next refresh fetches the whole index: slower, not wrong.
        if (!v.empty()) local_database::save_index_validator({fetched->index_url, v.etag, v.last_modified, fetched->trust},
                                                             *list);
        return 1;
    }
    note_failure_reason("could not write the catalogue in " + config::get_package_data_directory());
    return 0;
}

int run_unguarded(op_code op, const report_fn& report, const std::optional<std::string>& package_name,
                  const fetched_catalogue& catalogue, const operation_options& options) {
    switch (op) {
        case op_update: return save_catalogue(catalogue, report);
        case op_install: {
            auto p = resolve(package_name);
            if (!p) return 0;
            const int result = install(*p, report, options);
            return result != 0 ? update_flags(report) : result;
        }
        case op_upgrade: {
            if (!package_name) return upgrade_all(report, options);
            auto p = resolve(package_name);
            if (!p) return 0;
            const int result = upgrade_one(*p, report, options);
            return result != 0 ? update_flags(report) : result;
        }
        case op_remove: {
            if (!package_name) return 0;
            const int result = remove_packages(plan_removal({*package_name}, dependents_rule::refuse), report);
            return result != 0 ? update_flags(report) : result;
        }
        case op_info:
            if (package_name) {
                const int result = info(*package_name, report);
                if (result != 1) note_failure_reason(unknown_package_reason(*package_name));
                return result;
            }
            general_info(report);
            return 1;
        case op_test_login: {
            const int result = login();
            if (result != 1) {
                report(report_kind::error, "Could not log into the server.  Check email and password.");
                note_login_failure();
            }
            return result;
        }
        case op_list:
        case op_list_installed:
            list(op == op_list_installed, report);
            return 1;
        case op_homepage: {
            auto p = resolve(package_name);
            if (!p) return 0;
            // Only web addresses are opened; anything else opens nothing.
            const std::string homepage(package_info::text_of(p->homepage));
            std::string why;
            if (config::open_url(homepage, &why)) return 1;
            const std::string name(package_info::text_of(p->name));
            note_failure_reason(homepage.empty() ? name + " names no web page"
                                                 : "could not open " + name + "'s web page " + homepage + ": " + why);
            return 0;
        }
        case op_update_flags: return update_flags(report);
        default: return 0;
    }
}

// A library exception (std::filesystem on a path it cannot represent, an
// allocation that fails) must not end the program in the middle of an
// operation: it becomes a failed operation that says what happened.
int guarded(const report_fn& report, const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        note_failure_reason(e.what());
        report(report_kind::error, e.what());
        return 0;
    }
}

// Runs body holding the database lock, once any step that a crash
// interrupted is finished or undone; 0 with the reason when the lock cannot
// be had.
int run_locked(const report_fn& report, const std::function<int()>& body) {
    // One writer at a time: the graphical and the command-line client may
    // both be running.
    local_database::db_lock lock([&](const std::string& line) { report(report_kind::status, line); });
    if (lock) {
        journal::recover(lock, report);
        return body();
    }
    report(report_kind::error, lock.error());
    // The same words as the error, as a reason begins: in lower case.
    std::string why = lock.error();
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    note_failure_reason(why);
    return 0;
}

}  // namespace

operation_result result_of(const operation_scope& scope, bool ok) {
    operation_result out;
    out.result = ok ? 1 : 0;
    if (!ok) {
        out.reason = scope.reason();
        out.cause = scope.cause();
        out.cancelled = scope.cancel_requested();
    }
    return out;
}

std::string unknown_package_reason(const std::string& name) {
    if (!catalogue_names::catalogue_exists()) return "no catalogue yet: run 'cvpm update'";
    const auto near = catalogue_names::similar_names(name, catalogue_names::all_names());
    if (near.empty()) return "no package named '" + name + "' in the catalogue";
    return "no package named '" + name + "'; did you mean " + catalogue_names::quoted_choice(near) + "?";
}

std::string closing_message(const std::string& operation_name, bool success) {
    return "Operation '" + operation_name + (success ? "' Successful!" : "' Failed");
}

namespace {

// The caller's report, or one that hears nothing.
report_fn or_silence(const report_fn& caller_report) {
    return [&caller_report](report_kind kind, const std::string& text) {
        if (caller_report) caller_report(kind, text);
    };
}

// Runs one operation inside its own scope, every step inside the exception
// boundary, and sends the closing line.
operation_result run_scoped(const char* name, const report_fn& report, const progress_fn& progress,
                            const cancel_token* cancel, const std::function<int()>& steps) {
    operation_scope scope(progress, cancel);
    const bool ok = guarded(report, steps) == 1;
    report(report_kind::status, closing_message(name, ok));
    return result_of(scope, ok);
}

}  // namespace

operation_result perform(op_code op, const report_fn& caller_report, const std::optional<std::string>& package_name,
                         const progress_fn& progress, const cancel_token* cancel, const operation_options& options) {
    const report_fn report = or_silence(caller_report);
    return run_scoped(operation_name(op, package_name.has_value()), report, progress, cancel, [&] {
        if (!changes_database(op)) return run_unguarded(op, report, package_name, {}, options);
        // The index is fetched before the lock is taken: a slow or stalled
        // server must not keep every other client waiting. The lock covers
        // only the writes.
        fetched_catalogue catalogue;
        if (op == op_update) catalogue = fetch_catalogue();
        return run_locked(report, [&] { return run_unguarded(op, report, package_name, catalogue, options); });
    });
}

operation_result perform_install(const std::string& name, bool force_reinstall, const report_fn& report,
                                 const progress_fn& progress, const cancel_token* cancel,
                                 const operation_options& options) {
    const auto action = decide_install(name, force_reinstall);
    operation_result out;
    if (const auto op = operation_for(action)) out = perform(*op, report, name, progress, cancel, options);
    else out.result = 1;
    out.decision = action;
    return out;
}

operation_result perform_removal(const std::vector<std::string>& names, dependents_rule rule,
                                 const report_fn& caller_report, const progress_fn& progress,
                                 const cancel_token* cancel) {
    const report_fn report = or_silence(caller_report);
    return run_scoped(operation_name(op_remove, true), report, progress, cancel, [&] {
        return run_locked(report, [&] {
            // Planned under the lock: what is installed cannot change before it runs.
            const int removed = remove_packages(plan_removal(names, rule), report);
            return removed != 0 ? update_flags(report) : removed;
        });
    });
}

int update() {
    return save_catalogue(fetch_catalogue(), [](int, const std::string&) {});
}

int login() { return server_requests::test_login() ? 1 : 0; }

}  // namespace operations
