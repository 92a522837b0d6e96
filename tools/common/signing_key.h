#pragma once
// The publisher's Ed25519 key: made by "cvpm-repo keygen", used by
// "cvpm-repo build --sign" to sign the index.
//
//   KEYFILE      the private key, PEM (PKCS #8), mode 0600
//   KEYFILE.pub  one line "cvpm-ed25519 ID KEY": KEY the 32-byte public key
//                in base64, ID the first 16 lower-case hexadecimal digits
//                of the SHA-256 of those 32 bytes. Clients trust this file
//                ("cvpm trust add KEYFILE.pub"), which reads the same line.
//   package/index.json.sig
//                base64 of the 64-byte signature of index.json's exact
//                bytes, then a line end.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tool_common {

inline constexpr std::string_view index_signature_path = "package/index.json.sig";

// Writes a new key pair; never replaces an existing file. The id of the new
// key, or nothing, with the reason in why.
std::optional<std::string> generate_key_pair(const std::filesystem::path& keyfile, std::string* why = nullptr);

class signing_key {
public:
    ~signing_key();
    signing_key(signing_key&&) noexcept;
    signing_key& operator=(signing_key&&) noexcept;

    // Nothing, with the reason in why, unless keyfile holds an Ed25519 private key.
    static std::optional<signing_key> load(const std::filesystem::path& keyfile, std::string* why = nullptr);
    const std::string& id() const { return id_; }
    // base64 of the signature of bytes, with a final line end: the text of
    // a signature file. Nothing, with the reason in why, when signing fails.
    std::optional<std::string> signature_text(std::string_view bytes, std::string* why = nullptr) const;

private:
    struct state;
    explicit signing_key(std::unique_ptr<state> s, std::string id);
    std::unique_ptr<state> state_;
    std::string id_;
};

// The public key line of KEYFILE.pub for a 32-byte public key.
std::string public_key_line(std::string_view raw);

}  // namespace tool_common
