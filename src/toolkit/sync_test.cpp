// The idle event and the numbered locks need no window.
#include "toolkit/plotwell.h"
#include "toolkit/test_window.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace std::chrono_literals;
using toolkit_testing::returns_within;

namespace {

// Long enough that a wrongly woken loop() would have returned.
constexpr auto still_blocked = 300ms;

TEST(idle_event, stopidle_calls_before_a_wait_wake_loop_once) {
    plotwell::stopidle();
    plotwell::stopidle();
    ASSERT_TRUE(returns_within([] { plotwell::loop(); }, 5s));

    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        plotwell::loop();
        woke = true;
    });
    std::this_thread::sleep_for(still_blocked);
    EXPECT_FALSE(woke) << "a second loop() returned although the event was consumed";
    plotwell::stopidle();  // from another thread, as control callbacks do
    sleeper.join();
    EXPECT_TRUE(woke);
}

TEST(idle_event, one_stopidle_wakes_one_of_two_waiters) {
    std::atomic<int> woken{0};
    std::thread first([&] { plotwell::loop(); ++woken; });
    std::thread second([&] { plotwell::loop(); ++woken; });
    plotwell::stopidle();
    std::this_thread::sleep_for(still_blocked);
    EXPECT_EQ(woken, 1);
    plotwell::stopidle();
    first.join();
    second.join();
    EXPECT_EQ(woken, 2);
}

TEST(numbered_mutex, numbers_count_up_from_zero) {
    const int first = plotwell::createmutex();
    const int second = plotwell::createmutex();
    EXPECT_GE(first, 0);
    EXPECT_EQ(second, first + 1);
}

// Another thread's attempt with a short timeout.
bool other_thread_gets(int number) {
    bool got = false;
    std::thread([&] {
        got = plotwell::lockmutex(number, 50);
        if (got) plotwell::unlockmutex(number);
    }).join();
    return got;
}

TEST(numbered_mutex, held_mutex_keeps_others_out_until_its_owner_releases_it) {
    const int m = plotwell::createmutex();
    EXPECT_TRUE(other_thread_gets(m)) << "a new mutex must be unowned";

    ASSERT_TRUE(plotwell::lockmutex(m));
    EXPECT_FALSE(other_thread_gets(m));

    // A release by a thread that does not own it changes nothing.
    std::thread([&] { plotwell::unlockmutex(m); }).join();
    EXPECT_FALSE(other_thread_gets(m));

    // The owner may take it again and must release it as often.
    ASSERT_TRUE(plotwell::lockmutex(m, 0));
    plotwell::unlockmutex(m);
    EXPECT_FALSE(other_thread_gets(m));
    plotwell::unlockmutex(m);
    EXPECT_TRUE(other_thread_gets(m));
}

TEST(numbered_mutex, waiting_without_timeout_gets_the_mutex_when_released) {
    const int m = plotwell::createmutex();
    ASSERT_TRUE(plotwell::lockmutex(m));
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        got = plotwell::lockmutex(m);
        plotwell::unlockmutex(m);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(got);
    plotwell::unlockmutex(m);
    waiter.join();
    EXPECT_TRUE(got);
}

TEST(numbered_mutex, numbers_that_name_no_mutex_fail) {
    const int beyond = plotwell::createmutex() + 1000;
    for (int number : {-1, beyond}) {
        EXPECT_FALSE(plotwell::lockmutex(number, 0)) << number;
        plotwell::unlockmutex(number);  // ignored
    }
}

}  // namespace
