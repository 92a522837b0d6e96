/*
 * Computes SHA-256 through the crypto functions that config::crypto loads at run time, keeping the
 * library's context behind a pointer so the header needs none of its types. A hasher is fed with
 * update and read once with hex_digest. Its ok flag goes false on the first failed call, when the
 * library cannot be loaded at construction, and after hex_digest, so every later call answers
 * false or nothing.
 */
#include "config/sha256.h"
#include "config/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "config/crypto_library.h"

namespace config {

struct sha256_hasher::state {
    SHA256_CTX ctx{};
    bool ok = false;
};

sha256_hasher::sha256_hasher() : state_(std::make_unique<state>()) {
    state_->ok = crypto::load() && crypto::loaded().sha256_init(&state_->ctx) == 1;
}
sha256_hasher::~sha256_hasher() = default;
sha256_hasher::sha256_hasher(sha256_hasher&&) noexcept = default;
sha256_hasher& sha256_hasher::operator=(sha256_hasher&&) noexcept = default;

bool sha256_hasher::update(std::string_view data) {
    // A moved-from hasher has no state and counts as spent.
    if (!state_ || !state_->ok) return false;
    state_->ok = crypto::loaded().sha256_update(&state_->ctx, data.data(), data.size()) == 1;
    return state_->ok;
}

std::optional<std::string> sha256_hasher::hex_digest() {
    if (!state_ || !state_->ok) return std::nullopt;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // Marked spent before finalising, so a failed final leaves it spent too.
    state_->ok = false;
    if (crypto::loaded().sha256_final(digest, &state_->ctx) != 1) return std::nullopt;
    return lower_hex(digest, sizeof digest);
}

std::string lower_hex(const unsigned char* bytes, std::size_t count) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        // High nibble first: byte 0xa5 gives "a5".
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
    }
    return out;
}

std::optional<std::string> sha256_of_file(const std::string& path) {
    const futil::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    sha256_hasher hasher;
    char buf[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // An interrupted read is retried; an error (negative) or end of file (0) ends the loop,
        // and only end of file counts as success, so an empty file gives the digest of no bytes.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!hasher.update(std::string_view(buf, static_cast<std::size_t>(n)))) {
            ok = false;
            break;
        }
    }
    if (!ok) return std::nullopt;
    return hasher.hex_digest();
}

}  // namespace config
