/*
 * Decides whether a downloaded catalogue index may be used. When the trusted keys make signing
 * required, it fetches the index address plus ".sig", decodes it, and checks the exact index bytes
 * against the trusted keys. Each failure writes a reason for the user into why.
 */
#include "network/catalogue_signature.h"

#include "config/trust.h"
#include "network/networking.h"
#include "text/string_helpers.h"

namespace networking {

namespace {

// Joins the key ids with ", ". Answers "none usable" when that leaves the text empty.
std::string key_ids(const trust::trusted_keys& trusted) {
    std::string ids;
    for (const auto& key : trusted.keys) ids += (ids.empty() ? "" : ", ") + key.id;
    return ids.empty() ? "none usable" : ids;
}

}  // namespace

std::string signature_url(std::string_view index_url) {
    return std::string(string_helpers::trim_right(index_url)) + ".sig";
}

bool catalogue_signature_accepted(std::string_view index_bytes, std::string_view index_url, std::string* why) {
    const auto trusted = trust::load_trusted_keys();
    // With no signing required, nothing is fetched and every index passes.
    if (!trusted.required()) return true;
    const std::string url = signature_url(index_url);
    const std::string shown = string_helpers::shown_url(url);
    std::string unusable;
    // Only the first problem with the trusted key files is named. It is appended to both the
    // missing-signature and the wrong-key reasons.
    if (!trusted.problems.empty()) unusable = " (unusable trusted key file " + trusted.problems.front() + ")";
    const auto text = get_url(url);
    if (!text) {
        if (why)
            *why = "the catalogue is not signed, and signed catalogues are required because keys are trusted: " +
                   shown + ": " + last_transfer_error() + unusable;
        return false;
    }
    const auto signature = trust::decode_signature(*text);
    if (!signature) {
        if (why) *why = "the catalogue's signature (" + shown + ") is not an Ed25519 signature in base64";
        return false;
    }
    if (!trust::verifying_key(index_bytes, *signature, trusted.keys)) {
        if (why)
            *why = "the catalogue's signature (" + shown + ") was not made by a trusted key (trusted: " +
                   key_ids(trusted) + ")" + unusable + "; the catalogue was changed or signed by another key";
        return false;
    }
    return true;
}

}  // namespace networking
