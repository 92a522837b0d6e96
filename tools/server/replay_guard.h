#pragma once
// Remembers the (user, salt) pairs of accepted account queries, so that a
// query copied off the wire or out of a log cannot be sent again. The client
// makes a fresh salt for every request, so a repeated pair is always a replay.
//
// Memory is bounded: at most `capacity` pairs, each kept as a fixed-size
// digest whatever the lengths of user and salt; the oldest is forgotten first,
// and every pair is forgotten once `window` has passed.
#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace package_server {

class replay_guard {
public:
    using clock = std::chrono::steady_clock;

    static constexpr std::size_t default_capacity = 100000;
    static constexpr clock::duration default_window = std::chrono::hours(24);

    explicit replay_guard(std::size_t capacity = default_capacity,
                          clock::duration window = default_window);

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
        key digest;
    };

    void forget_expired(clock::time_point now);

    const std::size_t capacity_;
    const clock::duration window_;
    std::mutex mutex_;
    std::unordered_set<key, key_hash> seen_;
    std::deque<entry> order_;  // in the order offered, so the oldest is first
};

}  // namespace package_server
