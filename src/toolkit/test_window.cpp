/*
 * Implements the shared test helpers. open_test_window reopens the window only when its size
 * differs from the test size, then resets the drawing state. callback_probe records each
 * callback's thread and position under its mutex and wakes any waiters. returns_within runs a
 * function on a detached thread and waits on a future.
 */
#include "toolkit/test_window.h"

#include <gtest/gtest.h>

#include <future>

namespace toolkit_testing {

void open_test_window() {
    // getmaxx returns width minus one, so a 640-wide window reports 639; a closed window reports
    // -1 and is reopened.
    if (plotwell::getmaxx() != window_width - 1 || plotwell::getmaxy() != window_height - 1) {
        plotwell::closegraph();
        ASSERT_EQ(plotwell::initwindow(window_width, window_height, "toolkit tests"), 0);
    }
    plotwell::resetviewport();
    plotwell::setbkcolor(0);
    plotwell::clearviewport();
    plotwell::setcolor(0xFFFFFF);
    plotwell::setfillstyle(1, 0xFFFFFF);
    plotwell::settextstyle(1, 0, 16);
}

// The callbacks hold the probe alive, so a late callback never writes into a
// finished test.
plotwell::callback callback_probe::on_event() {
    // -1 marks a plain event call, which carries no scroll position.
    return [self = shared_from_this()] { self->record(-1); };
}

plotwell::scroll_callback callback_probe::on_scroll() {
    return [self = shared_from_this()](int position) { self->record(position); };
}

void callback_probe::record(int position) {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
    positions_.push_back(position);
    // notify_all lets every waiter recheck its own count.
    changed_.notify_all();
}

bool callback_probe::wait_for_calls(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return static_cast<int>(threads_.size()) >= n; });
}

int callback_probe::calls() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(threads_.size());
}

std::vector<std::thread::id> callback_probe::threads() {
    std::lock_guard lock(mutex_);
    return threads_;
}

std::vector<int> callback_probe::positions() {
    std::lock_guard lock(mutex_);
    return positions_;
}

bool returns_within(std::function<void()> fn, std::chrono::milliseconds timeout) {
    // The detached thread shares the promise, so it stays valid after a timeout.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([fn = std::move(fn), done] {
        fn();
        done->set_value();
    }).detach();
    return finished.wait_for(timeout) == std::future_status::ready;
}

}  // namespace toolkit_testing
