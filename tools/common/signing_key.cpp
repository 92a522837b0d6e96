/*
 * Makes, stores and uses Ed25519 keys for signing the index. generate_key_pair writes a new
 * private key as PEM with mode 0600 and a one-line public key file beside it with mode 0644, then
 * returns the key's id; load reads the PEM back into a signing_key whose hidden state owns the
 * OpenSSL key, and signature_text signs bytes with it. The id is the first 8 bytes of the SHA-256
 * of the raw public key, as 16 hex digits.
 */
#include "tools/common/signing_key.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "tools/common/fd_owner.h"

namespace tool_common {

namespace {

struct pkey_free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct md_ctx_free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct bio_free {
    void operator()(BIO* b) const { BIO_free(b); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

// The buffer holds the base64 length plus the NUL that EVP_EncodeBlock appends: 32 bytes give
// 4*11+1 = 45, and the returned count of 44 trims the NUL off.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// An Ed25519 public key is exactly 32 raw bytes; any other size counts as failure.
std::optional<std::string> raw_public_key(EVP_PKEY* key) {
    std::string raw(32, '\0');
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 || size != 32)
        return std::nullopt;
    return raw;
}

// Only 8 of the 32 digest bytes are used, giving a 16-character id.
std::string id_of(std::string_view raw) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (int k = 0; k < 8; ++k) {
        id += hex[digest[k] >> 4];
        id += hex[digest[k] & 15];
    }
    return id;
}

// A new file with exactly this content and mode; an existing file is an
// error, never overwritten.
bool write_new_file(const std::filesystem::path& path, std::string_view content, mode_t mode, std::string* why) {
    // O_CREAT with O_EXCL fails on any existing name, a symlink included, so nothing already there
    // is written through.
    tools::fd_owner fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.fd < 0) {
        if (why) *why = path.string() + ": " + std::strerror(errno);
        return false;
    }
    // The mode asked for, whatever the umask took away (never more).
    bool ok = ::fchmod(fd.fd, mode) == 0;
    while (ok && !content.empty()) {
        const ssize_t n = ::write(fd.fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else content.remove_prefix(static_cast<std::size_t>(n));
    }
    ok = ok && ::fsync(fd.fd) == 0;
    // release hands the descriptor to this close so its result is checked and fd_owner's
    // destructor does not close it again.
    if (::close(fd.release()) != 0) ok = false;
    // Only a file this call created gets removed; an open failure returned earlier without
    // touching the existing name.
    if (!ok) {
        if (why) *why = path.string() + ": " + std::strerror(errno);
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    return ok;
}

}  // namespace

// Holds the OpenSSL key out of the header; its deleter frees the key when the signing_key is
// destroyed.
struct signing_key::state {
    pkey_ptr key;
};

signing_key::signing_key(std::unique_ptr<state> s, std::string id) : state_(std::move(s)), id_(std::move(id)) {}
signing_key::~signing_key() = default;
signing_key::signing_key(signing_key&&) noexcept = default;
signing_key& signing_key::operator=(signing_key&&) noexcept = default;

// The fixed prefix, the 16-digit id and the base64 of the 32 raw bytes, on one line ending in a
// newline.
std::string public_key_line(std::string_view raw) { return "cvpm-ed25519 " + id_of(raw) + " " + base64(raw) + "\n"; }

std::optional<std::string> generate_key_pair(const std::filesystem::path& keyfile, std::string* why) {
    const std::filesystem::path public_file = keyfile.string() + ".pub";
    std::error_code ec;
    for (const auto& p : {keyfile, public_file}) {
        // symlink_status makes a dangling symlink count as existing too.
        if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) {
            if (why) *why = p.string() + ": exists; a key is never overwritten";
            return std::nullopt;
        }
    }
    pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) {
        if (why) *why = "OpenSSL could not make an Ed25519 key";
        return std::nullopt;
    }
    std::unique_ptr<BIO, bio_free> pem(BIO_new(BIO_s_mem()));
    if (!pem || PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        if (why) *why = "OpenSSL could not write the private key";
        return std::nullopt;
    }
    char* data = nullptr;
    // The memory BIO's text is not NUL-terminated, so its length is taken from here.
    const long size = BIO_get_mem_data(pem.get(), &data);
    const auto raw = raw_public_key(key.get());
    if (size <= 0 || !raw) {
        if (why) *why = "OpenSSL could not write the key";
        return std::nullopt;
    }
    // The private key goes first; if the public file then fails, the private one is removed so no
    // half pair remains.
    if (!write_new_file(keyfile, std::string_view(data, static_cast<std::size_t>(size)), 0600, why))
        return std::nullopt;
    if (!write_new_file(public_file, public_key_line(*raw), 0644, why)) {
        std::filesystem::remove(keyfile, ec);
        return std::nullopt;
    }
    return id_of(*raw);
}

std::optional<signing_key> signing_key::load(const std::filesystem::path& keyfile, std::string* why) {
    std::unique_ptr<BIO, bio_free> file(BIO_new_file(keyfile.c_str(), "r"));
    if (!file) {
        if (why) *why = keyfile.string() + ": cannot be read";
        return std::nullopt;
    }
    auto s = std::make_unique<state>();
    s->key.reset(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    // Any key PEM can decode is read first, so an RSA or EC key is rejected here with the keygen
    // hint.
    if (!s->key || EVP_PKEY_get_id(s->key.get()) != EVP_PKEY_ED25519) {
        if (why) *why = keyfile.string() + ": not an Ed25519 private key (make one with 'cvpm-repo keygen')";
        return std::nullopt;
    }
    const auto raw = raw_public_key(s->key.get());
    if (!raw) {
        if (why) *why = keyfile.string() + ": its public key cannot be read";
        return std::nullopt;
    }
    return signing_key(std::move(s), id_of(*raw));
}

std::optional<std::string> signing_key::signature_text(std::string_view bytes, std::string* why) const {
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
    // An Ed25519 signature is 64 bytes, so any other size counts as failure; the returned text is
    // its 88 base64 characters plus a newline.
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    // Ed25519 signs the message itself: no digest is named.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, state_->key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size()) != 1 ||
        size != sizeof signature) {
        if (why) *why = "OpenSSL could not sign the index";
        return std::nullopt;
    }
    return base64(std::string_view(reinterpret_cast<const char*>(signature), size)) + "\n";
}

}  // namespace tool_common
