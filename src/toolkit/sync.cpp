// The idle event the main loop sleeps on, and the numbered locks.
#include "toolkit/plotwell.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace plotwell {
namespace {

// Auto-reset: one wait consumes the event, and setting an already set event
// changes nothing, so a burst of wake-ups while the main loop is busy is seen
// as one.
struct idle_event {
    std::mutex mutex;
    std::condition_variable raised;
    bool set = false;
};

idle_event& idle() {
    static auto* event = new idle_event;  // callback threads may outlive main()
    return *event;
}

// Owner-aware and re-entrant: the owner may lock again, and a release by
// another thread is ignored instead of corrupting the lock (std::mutex would
// make either undefined).
class numbered_mutex {
public:
    bool lock(std::optional<int> timeout_ms) {
        std::unique_lock guard(mutex_);
        const auto me = std::this_thread::get_id();
        if (depth_ > 0 && owner_ == me) {
            ++depth_;
            return true;
        }
        const auto is_free = [this] { return depth_ == 0; };
        if (timeout_ms) {
            const auto wait = std::chrono::milliseconds(std::max(0, *timeout_ms));
            if (!released_.wait_for(guard, wait, is_free)) return false;
        } else {
            released_.wait(guard, is_free);
        }
        owner_ = me;
        depth_ = 1;
        return true;
    }

    void unlock() {
        std::lock_guard guard(mutex_);
        if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;
        if (--depth_ == 0) {
            owner_ = {};
            released_.notify_one();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::thread::id owner_;
    int depth_ = 0;
};

struct mutex_table {
    std::mutex mutex;
    std::deque<numbered_mutex> locks;  // a deque keeps the addresses stable
};

mutex_table& mutexes() {
    static auto* table = new mutex_table;
    return *table;
}

numbered_mutex* find_mutex(int number) {
    auto& t = mutexes();
    std::lock_guard guard(t.mutex);
    if (number < 0 || static_cast<std::size_t>(number) >= t.locks.size()) return nullptr;
    return &t.locks[static_cast<std::size_t>(number)];
}

}  // namespace

int loop() {
    auto& e = idle();
    std::unique_lock lock(e.mutex);
    e.raised.wait(lock, [&] { return e.set; });
    e.set = false;
    return 1;
}

int stopidle() {
    auto& e = idle();
    {
        std::lock_guard lock(e.mutex);
        e.set = true;
    }
    e.raised.notify_one();
    return 1;
}

int createmutex() {
    auto& t = mutexes();
    std::lock_guard guard(t.mutex);
    t.locks.emplace_back();
    return static_cast<int>(t.locks.size()) - 1;
}

bool lockmutex(int number, std::optional<int> timeout_ms) {
    numbered_mutex* m = find_mutex(number);
    return m != nullptr && m->lock(timeout_ms);
}

void unlockmutex(int number) {
    if (numbered_mutex* m = find_mutex(number)) m->unlock();
}

}  // namespace plotwell
