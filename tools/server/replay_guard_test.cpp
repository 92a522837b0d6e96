#include "tools/server/replay_guard.h"

#include <gtest/gtest.h>

#include <string>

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


// One account holder may log in as often as they like; their own volume
// must not make the guard forget another user's login, or that user's
// captured query could be replayed after a flood.
TEST(replay_guard, one_users_flood_of_logins_never_pushes_out_another_users_pair) {
    replay_guard guard;  // the server's default bounds
    const auto start = replay_guard::clock::now();
    ASSERT_TRUE(guard.first_use("bob@example.com", "bbbbbbbbbb", start));
    const std::size_t flood = replay_guard::default_capacity + 1;
    for (std::size_t i = 0; i < flood; ++i)
        ASSERT_TRUE(guard.first_use("mallory@example.com", "m" + std::to_string(i), start + 1s));
    EXPECT_FALSE(guard.first_use("bob@example.com", "bbbbbbbbbb", start + 2s));
    // The flood's latest pairs are remembered; its earliest ones made room.
    EXPECT_FALSE(guard.first_use("mallory@example.com", "m" + std::to_string(flood - 1), start + 2s));
    EXPECT_TRUE(guard.first_use("mallory@example.com", "m0", start + 2s));
}

TEST(replay_guard, the_per_user_bound_and_the_total_are_kept_at_the_heaviest_users_cost) {
    replay_guard guard(5, 24h, 3);  // five pairs in all, three for any one user
    check(guard, {
        {"bob", "b1", 0s, true},
        {"ann", "a1", 1s, true},
        {"ann", "a2", 2s, true},
        {"ann", "a3", 3s, true},
        {"ann", "a4", 4s, true},   // ann's fourth: her own first goes
        {"ann", "a1", 5s, true},   // so a1 is new again, pushing out a2
        {"ann", "a3", 5s, false},
        {"ann", "a4", 5s, false},
        {"bob", "b1", 6s, false},  // bob's single pair outlived all of that
        {"cy", "c1", 7s, true},    // five in all: bob 1, ann 3, cy 1
        {"cy", "c2", 8s, true},    // the sixth: ann holds the most and gives up a3
        {"ann", "a4", 9s, false},
        {"bob", "b1", 9s, false},
        {"cy", "c1", 9s, false},
        {"ann", "a3", 10s, true},  // forgotten; ann again holds the most: a4 goes
        {"ann", "a4", 10s, true},  // which pushes out ann's a1
        {"cy", "c3", 11s, true},   // ann 2 (a3, a4), cy 3 (c1..c3): cy now gives up c1
        {"cy", "c1", 12s, true},
        {"bob", "b1", 12s, false},
    });
}

}  // namespace
