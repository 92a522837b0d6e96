#pragma once
// Shared by the toolkit's tests: the test window and a recorder for control
// callbacks.
#include "toolkit/plotwell.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace toolkit_testing {

constexpr int window_width = 640;
constexpr int window_height = 480;

// Opens the test window unless it is already open at its usual size; clears
// it to black with the default drawing state.
void open_test_window();

// Records every call of the callbacks it hands out: on which thread, and the
// scroll position.
class callback_probe : public std::enable_shared_from_this<callback_probe> {
public:
    static std::shared_ptr<callback_probe> make() { return std::make_shared<callback_probe>(); }

    plotwell::callback on_event();
    plotwell::scroll_callback on_scroll();

    // True once at least n calls have been recorded.
    bool wait_for_calls(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    int calls();
    std::vector<std::thread::id> threads();
    std::vector<int> positions();

private:
    void record(int position);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread::id> threads_;
    std::vector<int> positions_;
};

// Runs fn on a thread of its own; true when it returned within the timeout.
// A call that never returns is left behind on its thread.
bool returns_within(std::function<void()> fn, std::chrono::milliseconds timeout);

}  // namespace toolkit_testing
