#pragma once
// SHA-256 of data that arrives in pieces (a download) or sits in a file (an
// archive named by the journal), as 64 lower-case hexadecimal digits.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace config {

class sha256_hasher {
public:
    sha256_hasher();
    ~sha256_hasher();
    sha256_hasher(sha256_hasher&&) noexcept;
    sha256_hasher& operator=(sha256_hasher&&) noexcept;

    // False when the digest could not be computed (no memory); the hasher is
    // then spent and hex_digest() answers nothing.
    bool update(std::string_view data);
    // The digest of everything fed so far; the hasher is spent afterwards.
    std::optional<std::string> hex_digest();

private:
    struct state;
    std::unique_ptr<state> state_;
};

// Bytes as lower-case hexadecimal digits, two per byte: how every digest of
// the client is written.
std::string lower_hex(const unsigned char* bytes, std::size_t count);

// The digest of the whole file, or nothing when it cannot be read.
std::optional<std::string> sha256_of_file(const std::string& path);

}  // namespace config
