// Control events run their callbacks on a new thread each, so that neither
// the window thread (which must keep painting) nor the caller waits for them,
// and several callbacks may run at once. The threads are detached; a count of
// running ones lets process exit and tests wait for them.
#include "toolkit/toolkit_internal.h"
#include "toolkit/plotwell.h"

#include <condition_variable>
#include <cstdio>
#include <system_error>

namespace plotwell::detail {
namespace {

struct callback_count {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
};

callback_count& counter() {
    static auto* state = new callback_count;  // outlives detached threads
    return *state;
}

thread_local bool on_callback_thread = false;

void finished() {
    auto& c = counter();
    std::lock_guard lock(c.mutex);
    --c.running;
    c.idle.notify_all();
}

}  // namespace

void run_callback(std::function<void()> fn) {
    if (!fn || process_exiting()) return;
    auto& c = counter();
    {
        std::lock_guard lock(c.mutex);
        ++c.running;
    }
    try {
        std::thread([fn = std::move(fn)]() mutable {
            on_callback_thread = true;
            try {
                fn();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "plotwell: a control callback failed: %s\n", e.what());
            } catch (...) {
                std::fputs("plotwell: a control callback failed\n", stderr);
            }
            fn = nullptr;  // the callback's captures go before the count drops
            finished();
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "plotwell: no thread for a control callback: %s\n", e.what());
        finished();
    }
}

bool wait_callbacks_finished(std::chrono::milliseconds timeout) {
    auto& c = counter();
    const int self = on_callback_thread ? 1 : 0;
    std::unique_lock lock(c.mutex);
    return c.idle.wait_for(lock, timeout, [&] { return c.running <= self; });
}

}  // namespace plotwell::detail

namespace plotwell {

bool wait_for_callbacks(int timeout_ms) {
    return detail::wait_callbacks_finished(std::chrono::milliseconds(timeout_ms));
}

}  // namespace plotwell
