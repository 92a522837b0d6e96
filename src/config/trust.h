#pragma once
// The publishers' keys this machine trusts for catalogues, and the check of a
// catalogue's signature against them.
//
// A trusted key is a file "ID.pub" in one of two folders: the system's
// (/etc/cvpm/trusted.d/, kept by the administrator) and the user's
// ("trusted.d" beside the settings store). Both hold the public key files
// that "cvpm-repo keygen" writes: one line
//
//     cvpm-ed25519 ID KEY
//
// where KEY is the 32-byte Ed25519 public key in base64 and ID the first 16
// lower-case hexadecimal digits of the SHA-256 of those 32 bytes. The id is
// derived from the key, so a file cannot claim another key's id, and a key
// added twice is one file.
//
// When any file stands in either folder, every catalogue must carry a
// signature that one of the keys verifies. A file that cannot be read as a
// key still counts: a damaged key must make refreshes fail, never turn the
// check off.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trust {

struct public_key {
    std::string id;    // 16 lower-case hex digits
    std::string raw;   // 32 bytes
    std::string path;  // the file it was read from; empty for a key not read from a file
    bool system = false;  // from the system's folder
};

// The key of a public key file's text (one line, as above, a final line end
// allowed); nothing, with the reason in why, for anything else.
std::optional<public_key> parse_public_key(std::string_view text, std::string* why = nullptr);
// The line a public key file holds, line end included.
std::string public_key_line(const public_key& key);
// The id of a 32-byte public key.
std::string key_id_of(std::string_view raw);

// The folders, each ending in "/". The system folder is /etc/cvpm/trusted.d/;
// only tests move it, through set_system_folder or, for the real programs,
// the variable CVPM_TEST_SYSTEM_TRUST_DIR, which each program's main() reads
// once (apply_test_folder_from_environment).
std::string system_folder();
std::string user_folder();
void set_system_folder(const std::string& folder);
void apply_test_folder_from_environment();

struct trusted_keys {
    std::vector<public_key> keys;  // system's first, each folder in id order
    // Files of the folders that are not usable keys, each with its reason.
    std::vector<std::string> problems;
    // Catalogues must be signed: some file stands in a folder.
    bool required() const { return !keys.empty() || !problems.empty(); }
};
trusted_keys load_trusted_keys();

// Copies the key of the public key file at path into the user's folder as
// ID.pub (atomically, mode 0644). False, with the reason in why, when the file
// is no key or cannot be written.
bool add_trusted_key(const std::string& path, public_key* added = nullptr, std::string* why = nullptr);
// Removes the user's key with this id. False, with the reason in why, when the
// user's folder has no such key (a key of the system's folder is named as such).
bool remove_trusted_key(std::string_view id, std::string* why = nullptr);

// The signature file's text: base64 of the 64-byte Ed25519 signature, blanks
// and line ends around it allowed. Nothing for anything else.
std::optional<std::string> decode_signature(std::string_view text);
// The first key that verifies signature (64 bytes) over exactly these bytes.
std::optional<public_key> verifying_key(std::string_view bytes, std::string_view signature,
                                        const std::vector<public_key>& keys);

// Strict base64 (RFC 4648, padded, no line breaks); nothing for anything else.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace trust
