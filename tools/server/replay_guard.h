#pragma once
// Remembers the (user, salt) pairs of accepted account queries, so that a
// query copied off the wire or out of a log cannot be sent again. The client
// makes a fresh salt for every request, so a repeated pair is always a replay.
//
// Memory is bounded: at most `capacity` pairs in all and `per_user` for any
// one user, each kept as a fixed-size digest whatever the lengths of user and
// salt, and every pair is forgotten once `window` has passed. The pairs are
// kept per user, so that one account holder's volume of logins pushes out
// that holder's own oldest pairs and never another user's: beyond the
// per-user bound a user's oldest pair goes; beyond the total, the oldest pair
// of the user who holds the most goes (of those who hold equally many, the
// one who logged in least recently). The number of users remembered is thus
// bounded by the total too.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace package_server {

class replay_guard {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::size_t default_capacity = 100000;
    static constexpr std::size_t default_per_user = 10000;
    static constexpr clock::duration default_window = std::chrono::hours(24);

    explicit replay_guard(std::size_t capacity = default_capacity,
                          clock::duration window = default_window,
                          std::size_t per_user = default_per_user);

    // True, and the pair is remembered, when it has not been offered within
    // the window; false for a repeat. Safe to call from several threads.
    bool first_use(std::string_view user, std::string_view salt, clock::time_point now = clock::now());

private:
    using key = std::array<unsigned char, 32>;
    struct key_hash {
        std::size_t operator()(const key& k) const;
    };
    struct entry {
        clock::time_point when;
        key digest;  // of the pair
    };
    // Orders users by how many pairs they hold, then by how long ago they
    // last logged in (longest ago last), so that the last one is the user to
    // give up a pair when the total is exceeded.
    struct rank {
        std::size_t held;
        std::uint64_t last_login;  // a sequence number: higher is more recent
        key user;
        bool operator<(const rank& o) const {
            if (held != o.held) return held < o.held;
            if (last_login != o.last_login) return last_login > o.last_login;
            return user < o.user;
        }
    };
    struct user_pairs {
        std::deque<entry> order;  // oldest first
        std::uint64_t last_login = 0;
        std::list<key>::iterator in_activity;
    };
    using user_map = std::unordered_map<key, user_pairs, key_hash>;

    void forget_expired(clock::time_point now);
    // Forgets the user's oldest pair, and the user once it holds none (then
    // true: the iterator is no longer valid).
    bool forget_oldest(user_map::iterator user);
    rank rank_of(const user_map::value_type& user) const {
        return {user.second.order.size(), user.second.last_login, user.first};
    }

    const std::size_t capacity_;
    const std::size_t per_user_;
    const clock::duration window_;
    std::mutex mutex_;
    std::unordered_set<key, key_hash> seen_;  // every remembered pair
    user_map users_;
    std::set<rank> ranks_;       // one per user in users_
    std::list<key> activity_;    // users, least recent login first
    std::size_t total_ = 0;
    std::uint64_t logins_ = 0;
};

}  // namespace package_server
