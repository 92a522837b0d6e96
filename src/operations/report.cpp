/*
 * Keeps a per-thread pointer to the innermost live operation_scope. The constructor pushes it and
 * the destructor restores the outer one, so nested scopes unwind in reverse order. Each free
 * function acts on that scope and does nothing, or returns false, when no scope is open on the
 * calling thread.
 */
#include "operations/report.h"

#include <utility>

namespace operations {

namespace {
// Operations run synchronously on the thread that called perform(), so the
// scope of the running operation belongs to that thread.
thread_local operation_scope* t_current = nullptr;
}  // namespace

operation_scope::operation_scope(progress_fn progress, const cancel_token* cancel)
    : progress_(std::move(progress)), cancel_(cancel), outer_(std::exchange(t_current, this)) {}

operation_scope::~operation_scope() { t_current = outer_; }

void report_progress(const progress_info& p) {
    if (t_current && t_current->progress_) t_current->progress_(p);
}

void note_failure_reason(const std::string& why) { note_failure(why, {}); }

void note_failure(const std::string& why, const failure_cause& cause) {
    // Only the first non-empty reason is kept; later reasons and their causes are ignored.
    if (!t_current || !t_current->reason_.empty() || why.empty()) return;
    t_current->reason_ = why;
    t_current->cause_ = cause;
}

bool owe_flush() {
    if (!t_current) return false;
    t_current->flush_owed_ = true;
    return true;
}

// The exchange clears the flag, so an owed flush is handed to only one caller.
bool take_owed_flush() { return t_current && std::exchange(t_current->flush_owed_, false); }

bool cancel_requested() { return t_current && t_current->cancel_requested(); }

std::function<bool()> cancel_check() {
    const cancel_token* token = t_current ? t_current->cancel_ : nullptr;
    // The token pointer is captured instead of the scope, so the check can run on another thread;
    // without a token it always answers false.
    return [token] { return token && token->requested(); };
}

}  // namespace operations
