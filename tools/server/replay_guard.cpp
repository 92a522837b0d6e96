#include "tools/server/replay_guard.h"

#include <cstring>
#include <string>

#include <openssl/evp.h>

namespace package_server {

namespace {

std::array<unsigned char, 32> sha256(const std::string& text) {
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
        out.fill(0);  // cannot happen with the built-in SHA-256; fails closed (one shared key)
    return out;
}

// The user's length goes first, so ("ab", "c") and ("a", "bc") differ.
std::array<unsigned char, 32> pair_digest(std::string_view user, std::string_view salt) {
    std::string text = std::to_string(user.size());
    text += ':';
    text += user;
    text += salt;
    return sha256(text);
}

}  // namespace

std::size_t replay_guard::key_hash::operator()(const key& k) const {
    std::size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
}

replay_guard::replay_guard(std::size_t capacity, clock::duration window, std::size_t per_user)
    : capacity_(capacity > 0 ? capacity : 1),
      per_user_(per_user > 0 ? per_user : 1),
      window_(window) {}

bool replay_guard::forget_oldest(user_map::iterator user) {
    ranks_.erase(rank_of(*user));
    auto& pairs = user->second;
    seen_.erase(pairs.order.front().digest);
    pairs.order.pop_front();
    --total_;
    if (pairs.order.empty()) {
        activity_.erase(pairs.in_activity);
        users_.erase(user);
        return true;
    }
    ranks_.insert(rank_of(*user));
    return false;
}

void replay_guard::forget_expired(clock::time_point now) {
    // A user's newest pair is as old as their last login, so once the least
    // recent user's newest pair has expired, all of that user's have.
    while (!activity_.empty()) {
        auto user = users_.find(activity_.front());
        if (now - user->second.order.back().when < window_) break;
        while (!forget_oldest(user)) {
        }
    }
}

bool replay_guard::first_use(std::string_view user_name, std::string_view salt, clock::time_point now) {
    const key digest = pair_digest(user_name, salt);
    const key user_key = sha256(std::string(user_name));
    std::lock_guard<std::mutex> lock(mutex_);
    forget_expired(now);
    auto user = users_.find(user_key);
    // The user's own expired pairs go before the lookup, so a pair is
    // accepted again once its window has passed.
    while (user != users_.end() && now - user->second.order.front().when >= window_)
        if (forget_oldest(user)) user = users_.end();
    if (seen_.count(digest)) return false;

    if (user == users_.end()) {
        user = users_.emplace(user_key, user_pairs{}).first;
        user->second.in_activity = activity_.insert(activity_.end(), user_key);
    } else {
        ranks_.erase(rank_of(*user));
        activity_.splice(activity_.end(), activity_, user->second.in_activity);
    }
    seen_.insert(digest);
    user->second.order.push_back({now, digest});
    user->second.last_login = ++logins_;
    ++total_;
    ranks_.insert(rank_of(*user));

    if (user->second.order.size() > per_user_) forget_oldest(user);
    while (total_ > capacity_) {
        // The pair just accepted is never the one to go: its user is the most
        // recent, so it loses a tie, and holding only that pair it cannot
        // hold the most while anyone else holds one.
        auto victim = users_.find(std::prev(ranks_.end())->user);
        forget_oldest(victim);
    }
    return true;
}

}  // namespace package_server
