#include "tools/server/replay_guard.h"

#include <gtest/gtest.h>

namespace {

using package_server::replay_guard;
using namespace std::chrono_literals;

struct offer {
    const char* user;
    const char* salt;
    replay_guard::clock::duration at;  // since the first offer
    bool first_use;
};

void check(replay_guard& guard, const std::vector<offer>& offers) {
    const auto start = replay_guard::clock::now();
    for (const auto& o : offers)
        EXPECT_EQ(guard.first_use(o.user, o.salt, start + o.at), o.first_use)
            << o.user << " " << o.salt << " at " << o.at.count();
}

TEST(replay_guard, a_pair_is_accepted_once_and_the_oldest_is_forgotten_beyond_the_cap) {
    replay_guard guard(3, 24h);
    check(guard, {
        {"ann@example.com", "aaaaaaaaaa", 0s, true},
        {"ann@example.com", "aaaaaaaaaa", 0s, false},
        {"bob@example.com", "aaaaaaaaaa", 0s, true},   // the same salt for someone else
        {"ab", "c", 0s, true},
        {"a", "bc", 0s, true},                          // the same letters, split elsewhere
        {"ann@example.com", "aaaaaaaaaa", 0s, true},   // the oldest of four went first
        {"a", "bc", 0s, false},
        {"ab", "c", 0s, false},
        {"bob@example.com", "aaaaaaaaaa", 0s, true},   // then the next oldest
    });
}

TEST(replay_guard, a_pair_is_forgotten_after_the_window) {
    replay_guard guard(100, 24h);
    check(guard, {
        {"ann@example.com", "aaaaaaaaaa", 0s, true},
        {"ann@example.com", "bbbbbbbbbb", 12h, true},
        {"ann@example.com", "aaaaaaaaaa", 24h - 1s, false},
        {"ann@example.com", "aaaaaaaaaa", 24h, true},  // and remembered afresh from here
        {"ann@example.com", "bbbbbbbbbb", 24h, false},
        {"ann@example.com", "bbbbbbbbbb", 36h, true},
        {"ann@example.com", "aaaaaaaaaa", 47h, false},
    });
}

}  // namespace
