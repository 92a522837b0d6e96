/*
 * Hashes a file with SHA-256 by streaming it through OpenSSL in 64 KiB reads, so a large archive
 * never sits whole in memory, and returns the 32-byte digest as 64 hex digits.
 */
#include "tools/common/sha256_hex.h"

#include <fstream>
#include <memory>

#include <openssl/evp.h>

namespace tool_common {

std::optional<std::string> sha256_file_hex(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    char buf[1 << 16];
    // The last read ends the loop at end of file but may still deliver a partial block, counted by
    // gcount; an empty file hashes no bytes at all.
    while (in) {
        in.read(buf, sizeof buf);
        if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(in.gcount())) != 1)
            return std::nullopt;
    }
    // End of file sets only failbit and eofbit; badbit marks a real read error.
    if (in.bad()) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::nullopt;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0f]);
    }
    return out;
}

}  // namespace tool_common
