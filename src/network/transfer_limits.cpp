/*
 * Keeps the process-wide transfer bounds in one mutex-guarded value. current_transfer_limits hands
 * out a copy. set_transfer_limits clamps each wanted field against a default-constructed
 * transfer_limits, not against the current values, so restoring saved limits can bring one back up
 * to its default. parse_transfer_limits turns "connect,stall[,bytes]" text into limits, which
 * apply_test_limits_from_environment passes to set_transfer_limits.
 */
#include "network/transfer_limits.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>

namespace networking {

namespace {

std::mutex g_mutex;
transfer_limits g_limits;

// The whole text must be one number: "12a", "-5", "0" or a value that overflows T all fail and
// leave out untouched.
template <class T>
bool parse_positive(std::string_view text, T& out) {
    T value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value <= 0) return false;
    out = value;
    return true;
}

// With a default of 30000, a wanted 5000 gives 5000, a wanted 90000 gives 30000, and a wanted 0 or
// -1 gives 30000.
template <class T>
T lowered(T wanted, T standard) {
    return wanted > 0 ? std::min(wanted, standard) : standard;
}

}  // namespace

transfer_limits current_transfer_limits() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_limits;
}

void set_transfer_limits(const transfer_limits& wanted) {
    const transfer_limits standard;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_limits.connect_ms = lowered(wanted.connect_ms, standard.connect_ms);
    g_limits.stall_seconds = lowered(wanted.stall_seconds, standard.stall_seconds);
    g_limits.max_text_bytes = lowered(wanted.max_text_bytes, standard.max_text_bytes);
    g_limits.max_archive_bytes = lowered(wanted.max_archive_bytes, standard.max_archive_bytes);
}

// "500,2" gives 500 ms and 2 s with the default byte caps, and "500,2,1024" also sets both byte
// caps to 1024. "500" has no comma, so it gives nothing. Values are not clamped here;
// set_transfer_limits does that.
std::optional<transfer_limits> parse_transfer_limits(std::string_view text) {
    transfer_limits limits;
    const auto first = text.find(',');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = text.find(',', first + 1);
    const auto stall = text.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                 : second - first - 1);
    if (!parse_positive(text.substr(0, first), limits.connect_ms) || !parse_positive(stall, limits.stall_seconds))
        return std::nullopt;
    if (second != std::string_view::npos) {
        std::uint64_t body = 0;
        if (!parse_positive(text.substr(second + 1), body)) return std::nullopt;
        limits.max_text_bytes = limits.max_archive_bytes = body;
    }
    return limits;
}

void apply_test_limits_from_environment() {
    const char* text = std::getenv("CVPM_TEST_TRANSFER_LIMITS");
    if (!text || !*text) return;
    if (const auto limits = parse_transfer_limits(text)) set_transfer_limits(*limits);
}

}  // namespace networking
