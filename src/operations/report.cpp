#include "operations/report.h"

#include <atomic>
#include <charconv>
#include <mutex>

namespace operations {

namespace {
std::atomic<bool> g_cancel{false};
// The graphical client reads the reason on another thread than the one that
// ran the operation.
std::mutex g_reason_mutex;
std::string g_reason;
static_assert(std::atomic<bool>::is_always_lock_free, "the cancel flag is set from a signal handler");
}  // namespace

void request_cancel() { g_cancel.store(true); }
bool cancel_requested() { return g_cancel.load(); }
void clear_cancel() { g_cancel.store(false); }

void note_failure_reason(const std::string& why) {
    std::lock_guard<std::mutex> lock(g_reason_mutex);
    if (g_reason.empty()) g_reason = why;
}

std::string last_failure_reason() {
    std::lock_guard<std::mutex> lock(g_reason_mutex);
    return g_reason;
}

void clear_failure_reason() {
    std::lock_guard<std::mutex> lock(g_reason_mutex);
    g_reason.clear();
}

std::string progress_text(const progress_info& p) {
    return p.message + "\n" + std::to_string(p.received) + "\n" +
           (p.expected ? std::to_string(*p.expected) : std::string("-1"));
}

std::optional<progress_info> parse_progress_text(std::string_view text) {
    const auto first = text.find('\n');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = text.find('\n', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    progress_info p;
    p.message = std::string(text.substr(0, first));
    auto received = text.substr(first + 1, second - first - 1);
    auto expected = text.substr(second + 1);
    if (std::from_chars(received.data(), received.data() + received.size(), p.received).ec != std::errc())
        return std::nullopt;
    long long e = -1;
    if (std::from_chars(expected.data(), expected.data() + expected.size(), e).ec != std::errc())
        return std::nullopt;
    if (e >= 0) p.expected = static_cast<std::uint64_t>(e);
    return p;
}

}  // namespace operations
