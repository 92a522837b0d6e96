/*
 * Binds the libcrypto functions in the functions table from the shared library the first time they
 * are needed, and keeps that result for the whole process. start fills the table symbol by symbol
 * and returns an empty text on success, or otherwise the reason. load and loaded both go through
 * one lazily created library_on_first_use object.
 */
#include "config/crypto_library.h"

#include "config/shared_library.h"

namespace config::crypto {
namespace {

std::string start(const shared_library& library, functions& t) {
    std::string why;
    // && stops at the first symbol that cannot be bound, so why holds the reason for that symbol
    // alone.
    const bool bound = library.bind(t.sha256_init, "SHA256_Init", &why) &&
                       library.bind(t.sha256_update, "SHA256_Update", &why) &&
                       library.bind(t.sha256_final, "SHA256_Final", &why) &&
                       library.bind(t.md_ctx_new, "EVP_MD_CTX_new", &why) &&
                       library.bind(t.md_ctx_free, "EVP_MD_CTX_free", &why) &&
                       library.bind(t.md5, "EVP_md5", &why) &&
                       library.bind(t.digest_init, "EVP_DigestInit_ex", &why) &&
                       library.bind(t.digest_update, "EVP_DigestUpdate", &why) &&
                       library.bind(t.digest_final, "EVP_DigestFinal_ex", &why) &&
                       library.bind(t.pkey_new_raw_public_key, "EVP_PKEY_new_raw_public_key", &why) &&
                       library.bind(t.pkey_free, "EVP_PKEY_free", &why) &&
                       library.bind(t.digest_verify_init, "EVP_DigestVerifyInit", &why) &&
                       library.bind(t.digest_verify, "EVP_DigestVerify", &why);
    // An empty text means every symbol was bound.
    return bound ? std::string() : std::string("cannot load ") + library_name + ": " + why;
}

// Never deleted: a download thread may still be hashing while the process ends.
library_on_first_use<functions>& library() {
    // A function-local static is initialised once, even when several threads call first.
    static auto* const once = new library_on_first_use<functions>(library_name, &start);
    return *once;
}

}  // namespace

bool load(std::string* why) { return library().load(why); }

const functions& loaded() { return library().table(); }

}  // namespace config::crypto
