// Account credentials. Only hex-MD5(user name + password) is ever stored; each
// request proves it with hex-MD5(that digest + a fresh salt).
#include <memory>

#include "config/config.h"
#include "config/crypto_library.h"
#include "config/sha256.h"
#include "text/string_helpers.h"

namespace config {

namespace {
// Gives write access to the settings object that current() hands out read-only, so the credential
// functions change it in place before saving.
settings& mutable_settings() { return const_cast<settings&>(current()); }
}  // namespace

std::string calc_md5(std::string_view data) {
    // An empty string, not a digest, comes back when libcrypto cannot be loaded or any digest step
    // fails.
    if (!crypto::load()) return {};
    const auto& c = crypto::loaded();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The context is freed with libcrypto's own free function on every return path.
    std::unique_ptr<EVP_MD_CTX, decltype(c.md_ctx_free)> ctx(c.md_ctx_new(), c.md_ctx_free);
    if (!ctx || c.digest_init(ctx.get(), c.md5(), nullptr) != 1 ||
        c.digest_update(ctx.get(), data.data(), data.size()) != 1 || c.digest_final(ctx.get(), digest, &length) != 1)
        return {};
    // A digest always comes back as lowercase hex.
    return lower_hex(digest, length);
}

void hold_auth(const std::string& user, const std::string& pass) {
    auto& s = mutable_settings();
    s.username = user;
    // Trailing blanks of both parts are cut before joining and leading ones kept: "bob  " and "pw
    // " give "bobpw".
    std::string combined(string_helpers::trim_right(user));
    combined += string_helpers::trim_right(pass);
    // Only the digest is held. The user name is stored as given, without trimming.
    s.password = calc_md5(combined);
    // Don't leave the clear password lying in freed memory longer than needed.
    std::fill(combined.begin(), combined.end(), '\0');
}

void set_auth(const std::string& user, const std::string& pass) {
    hold_auth(user, pass);
    save_account();
}

bool clear_auth() {
    auto& s = mutable_settings();
    s.username.reset();
    s.password.reset();
    return save_account();
}

bool get_auth(std::string& user_out, std::string& pass_out) {
    const auto& s = current();
    // Both outputs stay untouched unless both parts are present.
    if (!s.username || !s.password) return false;
    user_out = *s.username;
    pass_out = *s.password;
    return true;
}

void salt_password(std::string& pw, std::string_view salt) {
    std::string tohash(string_helpers::trim_right(pw));
    tohash += string_helpers::trim_right(salt);
    // pw is replaced in place by the digest of the trimmed pw followed by the trimmed salt.
    pw = calc_md5(tohash);
}

}  // namespace config
