#include "tools/server/replay_guard.h"

#include <cstring>
#include <string>

#include <openssl/evp.h>

namespace package_server {

namespace {

// The user's length goes first, so ("ab", "c") and ("a", "bc") differ.
std::array<unsigned char, 32> pair_digest(std::string_view user, std::string_view salt) {
    std::string text = std::to_string(user.size());
    text += ':';
    text += user;
    text += salt;
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
        out.fill(0);  // cannot happen with the built-in SHA-256; fails closed (one shared key)
    return out;
}

}  // namespace

std::size_t replay_guard::key_hash::operator()(const key& k) const {
    std::size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
}

replay_guard::replay_guard(std::size_t capacity, clock::duration window)
    : capacity_(capacity), window_(window) {}

void replay_guard::forget_expired(clock::time_point now) {
    while (!order_.empty() && now - order_.front().when >= window_) {
        seen_.erase(order_.front().digest);
        order_.pop_front();
    }
}

bool replay_guard::first_use(std::string_view user, std::string_view salt, clock::time_point now) {
    const key digest = pair_digest(user, salt);
    std::lock_guard<std::mutex> lock(mutex_);
    forget_expired(now);
    if (!seen_.insert(digest).second) return false;
    order_.push_back({now, digest});
    while (order_.size() > capacity_) {
        seen_.erase(order_.front().digest);
        order_.pop_front();
    }
    return true;
}

}  // namespace package_server
