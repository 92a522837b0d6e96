#include "operations/report.h"

#include <atomic>
#include <utility>
#include <mutex>

namespace operations {

namespace {
std::atomic<bool> g_cancel{false};
// The graphical client reads the reason on another thread than the one that
// ran the operation.
std::mutex g_reason_mutex;
std::string g_reason;
failure_cause g_cause;
static_assert(std::atomic<bool>::is_always_lock_free, "the cancel flag is set from a signal handler");
}  // namespace

void request_cancel() { g_cancel.store(true); }
bool cancel_requested() { return g_cancel.load(); }
void clear_cancel() { g_cancel.store(false); }

void note_failure_reason(const std::string& why) { note_failure(why, {}); }

void note_failure(const std::string& why, const failure_cause& cause) {
    std::lock_guard<std::mutex> lock(g_reason_mutex);
    if (!g_reason.empty() || why.empty()) return;
    g_reason = why;
    g_cause = cause;
}

failure_cause last_failure_cause() {
    std::lock_guard<std::mutex> lock(g_reason_mutex);
    return g_cause;
}

std::string last_failure_reason() {
    std::lock_guard<std::mutex> lock(g_reason_mutex);
    return g_reason;
}

void clear_failure_reason() {
    std::lock_guard<std::mutex> lock(g_reason_mutex);
    g_reason.clear();
    g_cause = {};
}

namespace {
// Operations run synchronously on the thread that called perform(), so the
// observer belongs to that thread.
thread_local progress_fn t_progress;
}  // namespace

void report_progress(const progress_info& p) {
    if (t_progress) t_progress(p);
}

scoped_progress_observer::scoped_progress_observer(progress_fn observer)
    : previous_(std::exchange(t_progress, std::move(observer))) {}

scoped_progress_observer::~scoped_progress_observer() { t_progress = std::move(previous_); }

}  // namespace operations
