// The salts that keep each authenticated request's password digest fresh.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

#include "network/server_requests.h"

namespace server_requests {
namespace {

struct salt_source {
    std::mutex lock;
    std::mt19937 engine;
    bool seeded = false;

    // Caller holds lock.
    void seed() {
        try {
            std::random_device device;
            std::seed_seq seq{device(), device(), device(), device()};
            engine.seed(seq);
        } catch (...) {
            // No entropy source: the clock still differs from run to run.
            engine.seed(static_cast<std::mt19937::result_type>(
                std::chrono::high_resolution_clock::now().time_since_epoch().count()));
        }
        seeded = true;
    }
};

salt_source& source() {
    static salt_source s;
    return s;
}

}  // namespace

void seed_random() {
    auto& s = source();
    std::lock_guard guard(s.lock);
    s.seed();
}

std::string gensalt() {
    constexpr int letters = 25;  // a to y: z never occurs
    auto& s = source();
    std::lock_guard guard(s.lock);
    if (!s.seeded) s.seed();
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::string salt(10, 'a');
    for (char& c : salt) {
        // Single-precision rounding can yield exactly 1.0; that must not become 'z'.
        const int k = std::min(static_cast<int>(unit(s.engine) * static_cast<float>(letters)), letters - 1);
        c = static_cast<char>('a' + k);
    }
    return salt;
}

}  // namespace server_requests
