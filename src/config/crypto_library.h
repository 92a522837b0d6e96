#pragma once
// libcrypto, loaded the first time a digest or a signature is needed rather
// than at every start: listing, reading or removing packages never needs it,
// and linking it cost each of those commands a millisecond of relocation.
// Private to src/config.
//
// Every call into libcrypto goes through the table below, filled once per
// process from "libcrypto.so.3". Callers ask load() first and treat a library
// that cannot be loaded as a digest or signature that cannot be computed.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

namespace config::crypto {

inline constexpr const char* library_name = "libcrypto.so.3";

// Loads libcrypto once per process (any thread; the others wait); false, and
// why ("cannot load libcrypto.so.3: ..."), when it cannot be loaded or lacks
// a function. The answer never changes.
bool load(std::string* why = nullptr);

// The one-call SHA-256 functions, which skip the provider lookup that the
// EVP interface makes on first use (about a millisecond of start-up, which a
// refresh that finds nothing changed cannot afford).
using sha256_init_fn = int (*)(SHA256_CTX*);
using sha256_update_fn = int (*)(SHA256_CTX*, const void*, size_t);
using sha256_final_fn = int (*)(unsigned char*, SHA256_CTX*);

struct functions {
    sha256_init_fn sha256_init;
    sha256_update_fn sha256_update;
    sha256_final_fn sha256_final;
    decltype(&::EVP_MD_CTX_new) md_ctx_new;
    decltype(&::EVP_MD_CTX_free) md_ctx_free;
    decltype(&::EVP_md5) md5;
    decltype(&::EVP_DigestInit_ex) digest_init;
    decltype(&::EVP_DigestUpdate) digest_update;
    decltype(&::EVP_DigestFinal_ex) digest_final;
    decltype(&::EVP_PKEY_new_raw_public_key) pkey_new_raw_public_key;
    decltype(&::EVP_PKEY_free) pkey_free;
    decltype(&::EVP_DigestVerifyInit) digest_verify_init;
    decltype(&::EVP_DigestVerify) digest_verify;
};
// The table. Precondition: load() has succeeded.
const functions& loaded();

}  // namespace config::crypto
