/*
 * Reads, adds and removes the Ed25519 keys trusted for catalogues and checks signatures with them,
 * through the crypto functions config::crypto loads at run time. parse_public_key recomputes each
 * key's id from its 32 bytes with SHA-256 and refuses a file whose written id differs.
 * load_trusted_keys reads the system folder and then the user's, keeping the first key of each id
 * and listing every unusable file as a problem. verifying_key tries keys in the order given
 * against a 64-byte signature. g_mutex guards only the system folder's path, which tests may move.
 */
#include "config/trust.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "config/config.h"
#include "config/crypto_library.h"
#include "config/futil.h"
#include "config/sha256.h"

namespace trust {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view key_kind = "cvpm-ed25519";
constexpr std::size_t raw_key_bytes = 32;
constexpr std::size_t signature_bytes = 64;
constexpr std::size_t id_digits = 16;
// A key file is one short line; anything longer is not one.
constexpr std::size_t max_key_file_bytes = 4096;

// Guards g_system_folder against set_system_folder running while another thread reads it.
std::mutex g_mutex;
std::string g_system_folder = "/etc/cvpm/trusted.d/";

// Deleters that hand the library's objects back through the loaded library's own free functions,
// for use with unique_ptr.
struct pkey_free {
    void operator()(EVP_PKEY* p) const { config::crypto::loaded().pkey_free(p); }
};
struct md_ctx_free {
    void operator()(EVP_MD_CTX* c) const { config::crypto::loaded().md_ctx_free(c); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;

void set_why(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

std::string with_slash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// Exactly 16 digits and lower case only, as key_id_of writes them; "ABCDEF" digits are refused.
bool is_id(std::string_view id) {
    return id.size() == id_digits && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// One letter of the standard alphabet, or -1 for anything else, "=" included; padding is handled
// by the caller.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Only space, tab, CR and LF count as blanks.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The keys of one folder, in file name order; unusable files go to problems.
void read_folder(const std::string& folder, bool system, trusted_keys& out) {
    std::error_code ec;
    std::vector<fs::path> files;
    // A listing error stops the loop and stays in ec; dot files and names not ending in ".pub" are
    // skipped.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.starts_with('.') || !name.ends_with(".pub")) continue;
        files.push_back(it->path());
    }
    // A folder that exists but cannot be listed may hold keys: refreshes
    // must not pass unchecked because of it.
    if (ec && ec != std::errc::no_such_file_or_directory) out.problems.push_back(folder + ": " + ec.message());
    // Sorted by full path, so keys and problems come in the same order whatever order the
    // directory lists them in.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        const auto text = futil::read_file_limited(file.string(), max_key_file_bytes);
        // The reason kept when the file cannot be read within max_key_file_bytes; parse_public_key
        // replaces it otherwise.
        std::string why = "cannot be read";
        auto key = text ? parse_public_key(*text, &why) : std::nullopt;
        if (!key) {
            out.problems.push_back(file.string() + ": " + why);
            continue;
        }
        key->path = file.string();
        key->system = system;
        // A key whose id is already loaded is dropped without a problem; as the system folder is
        // read first, its copy is the one kept.
        const bool known = std::any_of(out.keys.begin(), out.keys.end(),
                                       [&](const public_key& k) { return k.id == key->id; });
        if (!known) out.keys.push_back(std::move(*key));
    }
}

}  // namespace

// Four letters at a time become up to three bytes; a length not a multiple of 4 is refused, so
// "TWE" fails while "TWE=" gives the two bytes "Ma".
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t k = 0; k < text.size(); k += 4) {
        const bool last = k + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[k + j];
            if (c == '=' && last && j >= 2) {
                // "=" only at the end, and only as the last one or two.
                ++padding;
                v[j] = 0;
                continue;
            }
            // A letter after "=" in the same group is refused, as in "TW=E".
            if (padding > 0) return std::nullopt;
            v[j] = base64_value(c);
            if (v[j] < 0) return std::nullopt;
        }
        // Each letter gives 6 bits, 24 in all, first byte highest. For "TWF=", F is 5 and 5<<6 is
        // 0x140, so bits & 0xff is 0x40 and the check below refuses it, while "TWE=" (E is 4,
        // 0x100) passes.
        const unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        // The bits after the last byte must be zero: one text per byte string.
        if ((padding == 1 && (bits & 0xff) != 0) || (padding == 2 && (bits & 0xffff) != 0)) return std::nullopt;
        out += static_cast<char>((bits >> 16) & 0xff);
        if (padding < 2) out += static_cast<char>((bits >> 8) & 0xff);
        if (padding < 1) out += static_cast<char>(bits & 0xff);
    }
    return out;
}

// Three bytes become four letters; a last group of 1 or 2 bytes is zero-filled and ends in "==" or
// "=", so "Ma" gives "TWE=". No line breaks are written, as base64_decode wants.
std::string base64_encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t k = 0; k < bytes.size(); k += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - k);
        unsigned bits = 0;
        for (std::size_t j = 0; j < 3; ++j)
            bits = (bits << 8) | (j < n ? static_cast<unsigned char>(bytes[k + j]) : 0u);
        out += alphabet[(bits >> 18) & 63];
        out += alphabet[(bits >> 12) & 63];
        out += n > 1 ? alphabet[(bits >> 6) & 63] : '=';
        out += n > 2 ? alphabet[bits & 63] : '=';
    }
    return out;
}

// Empty when the digest cannot be computed; otherwise the first 16 of its 64 digits.
std::string key_id_of(std::string_view raw) {
    config::sha256_hasher hasher;
    hasher.update(raw);
    const auto digest = hasher.hex_digest();
    return digest ? digest->substr(0, id_digits) : std::string();
}

std::optional<public_key> parse_public_key(std::string_view text, std::string* why) {
    // One "\n" and then one "\r" are dropped, so a line ended by "\r\n" is taken too.
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    // Three words separated by single blanks: nothing else on the line.
    const auto first = text.find(' ');
    // second stays npos when there is no first blank, which the test below treats as no key.
    const auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (second == std::string_view::npos || text.substr(0, first) != key_kind ||
        text.find_first_of(" \t\r\n", second + 1) != std::string_view::npos) {
        set_why(why, "not a cvpm public key (one line \"cvpm-ed25519 ID KEY\")");
        return std::nullopt;
    }
    const auto id = text.substr(first + 1, second - first - 1);
    const auto raw = base64_decode(text.substr(second + 1));
    if (!raw || raw->size() != raw_key_bytes) {
        set_why(why, "the key is not 32 bytes in base64");
        return std::nullopt;
    }
    public_key key;
    key.raw = *raw;
    // The written id only has to match this computed one, so it never chooses which key is stored.
    key.id = key_id_of(key.raw);
    // An id that cannot be computed says nothing about the key.
    if (std::string unloaded; key.id.empty() && !config::crypto::load(&unloaded)) {
        set_why(why, unloaded);
        return std::nullopt;
    }
    if (!is_id(id) || id != key.id) {
        set_why(why, "its id does not belong to its key (the key's id is " + key.id + ")");
        return std::nullopt;
    }
    return key;
}

// The format parse_public_key reads, so a file written from it parses back to the same key.
std::string public_key_line(const public_key& key) {
    return std::string(key_kind) + " " + key.id + " " + base64_encode(key.raw) + "\n";
}

std::string system_folder() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_system_folder;
}

// The "trusted.d" folder inside the directory that holds the settings store.
std::string user_folder() {
    return fs::path(config::settings_store_path()).parent_path().string() + "/trusted.d/";
}

void set_system_folder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_system_folder = with_slash(folder);
}

// Only an absolute path moves the folder; an unset, empty or relative value leaves it as it is.
void apply_test_folder_from_environment() {
    const char* folder = std::getenv("CVPM_TEST_SYSTEM_TRUST_DIR");
    if (folder && *folder == '/') set_system_folder(folder);
}

// System folder first, so a key in both folders counts as the system's; problems of both folders
// are gathered in one list.
trusted_keys load_trusted_keys() {
    trusted_keys out;
    read_folder(system_folder(), true, out);
    read_folder(user_folder(), false, out);
    return out;
}

// The key is checked before anything is written. A failure to create the folder is not reported by
// itself, only the write that then fails. The file is named by the key's id, so adding the same
// key again rewrites the same file.
bool add_trusted_key(const std::string& path, public_key* added, std::string* why) {
    const auto text = futil::read_file_limited(path, max_key_file_bytes);
    if (!text) {
        set_why(why, "cannot read " + path);
        return false;
    }
    std::string reason;
    auto key = parse_public_key(*text, &reason);
    if (!key) {
        set_why(why, path + ": " + reason);
        return false;
    }
    const std::string folder = user_folder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The file is written from the key, never copied: whatever else the
    // given file held stays out of the folder.
    key->path = folder + key->id + ".pub";
    if (!futil::atomic_write_file(key->path, public_key_line(*key), 0644)) {
        set_why(why, futil::write_failure_text(key->path, errno));
        return false;
    }
    if (added) *added = *key;
    return true;
}

// The id's form is checked first, so a mistyped argument gets its own reason before any folder is
// read.
bool remove_trusted_key(std::string_view id, std::string* why) {
    if (!is_id(id)) {
        set_why(why, "'" + std::string(id) + "' is not a key id (16 hexadecimal digits, as 'cvpm trust list' shows)");
        return false;
    }
    const auto keys = load_trusted_keys();
    for (const auto& key : keys.keys) {
        // Keys of the system folder are passed over; because load_trusted_keys keeps the system
        // copy of an id found in both folders, such a key is reported as the system's even when
        // the user's folder also holds it.
        if (key.id != id || key.system) continue;
        std::error_code ec;
        if (!fs::remove(key.path, ec)) {
            set_why(why, "cannot remove " + key.path + (ec ? ": " + ec.message() : ""));
            return false;
        }
        futil::sync_directory(user_folder());
        return true;
    }
    const bool in_system = std::any_of(keys.keys.begin(), keys.keys.end(),
                                       [&](const public_key& k) { return k.id == id; });
    set_why(why, in_system ? "key " + std::string(id) + " is trusted by the system folder " + system_folder() +
                                 "; only its administrator can remove it"
                           : "no trusted key has the id " + std::string(id));
    return false;
}

// Blanks and line ends around the text are cut first; the decoded bytes must be exactly 64.
std::optional<std::string> decode_signature(std::string_view text) {
    auto raw = base64_decode(trimmed(text));
    if (!raw || raw->size() != signature_bytes) return std::nullopt;
    return raw;
}

std::optional<public_key> verifying_key(std::string_view bytes, std::string_view signature,
                                        const std::vector<public_key>& keys) {
    // Nothing when the signature is not 64 bytes or the crypto library cannot be loaded; no key is
    // tried then.
    if (signature.size() != signature_bytes || !config::crypto::load()) return std::nullopt;
    const auto& c = config::crypto::loaded();
    for (const auto& key : keys) {
        // A key of the wrong size, or one the library cannot build or set up, is skipped rather
        // than ending the search.
        if (key.raw.size() != raw_key_bytes) continue;
        pkey_ptr pkey(c.pkey_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(key.raw.data()),
                                                key.raw.size()));
        md_ctx_ptr ctx(c.md_ctx_new());
        if (!pkey || !ctx) continue;
        // Ed25519 signs the message itself: no digest is named.
        if (c.digest_verify_init(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) continue;
        // The first key that verifies is returned, in the order given; one that does not moves the
        // search to the next.
        if (c.digest_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1)
            return key;
    }
    return std::nullopt;
}

}  // namespace trust
