/*
 * Tests the trust module against Ed25519 keys generated on the spot: parsing key lines, strict
 * base64, signature verification over exact bytes, loading the system and user key folders, and
 * adding or removing user keys. The system folder is process-wide state set through
 * trust::set_system_folder, so every folder test holds a trust_home, which points it at a
 * temporary folder for the test's lifetime and restores the default path afterwards.
 */
#include "config/trust.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "testing/temp_env.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::temp_home;
using testing_support::write_file;

namespace {

// A key pair made here, as a publisher's would be.
struct test_key {
    // A fresh Ed25519 key for each test_key; copies share the same EVP_PKEY, which the shared_ptr
    // frees once.
    std::shared_ptr<EVP_PKEY> pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free};

    // The 32-byte raw public key; size goes in as the buffer length and comes back as the bytes
    // written.
    std::string raw() const {
        std::string raw(32, '\0');
        std::size_t size = raw.size();
        EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(raw.data()), &size);
        return raw;
    }
    // The key as trust would hold it: its id derived from the raw bytes, with the last two fields
    // left as an empty string and false.
    trust::public_key public_key() const { return {trust::key_id_of(raw()), raw(), "", false}; }
    // The canonical text of this key, which parse_public_key is expected to accept unchanged (the
    // "as written" case).
    std::string line() const { return trust::public_key_line(public_key()); }
    // One-shot Ed25519 signing: the digest argument is null because Ed25519 hashes internally, and
    // the signature is always 64 bytes.
    std::string sign(std::string_view bytes) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::string sig(64, '\0');
        std::size_t size = sig.size();
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        return sig;
    }
};

// Each test gets its own system folder, never /etc.
struct trust_home {
    temp_home home;
    // Restoring the default path in the destructor keeps one test's temporary folder from leaking
    // into later tests.
    trust_home() { trust::set_system_folder(home.system_trust_dir().string()); }
    ~trust_home() { trust::set_system_folder("/etc/cvpm/trusted.d/"); }
};

}  // namespace

TEST(TrustKeyFile, OnlyTheExactLineWithTheKeysOwnIdIsAKey) {
    const test_key key, other;
    const auto id = key.public_key().id;
    const auto b64 = trust::base64_encode(key.raw());
    // Upper-casing the id shows that ids are matched case-sensitively, not compared loosely.
    auto upper = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    // The "a fourth word" case drops the last character of line(), its line end, before appending;
    // "a second line" doubles the whole text, so exactly one line is accepted.
    struct {
        const char* what;
        std::string text;
        bool ok;
    } cases[] = {
        {"as written", key.line(), true},
        {"without a line end", "cvpm-ed25519 " + id + " " + b64, true},
        {"with CR LF", "cvpm-ed25519 " + id + " " + b64 + "\r\n", true},
        {"another key's id", "cvpm-ed25519 " + other.public_key().id + " " + b64 + "\n", false},
        {"upper-case id", "cvpm-ed25519 " + upper(id) + " " + b64, false},
        {"another kind", "ssh-ed25519 " + id + " " + b64 + "\n", false},
        {"a fourth word", key.line().substr(0, key.line().size() - 1) + " comment\n", false},
        {"two blanks", "cvpm-ed25519  " + id + " " + b64, false},
        {"a second line", key.line() + key.line(), false},
        {"a short key", "cvpm-ed25519 " + id + " " + trust::base64_encode(key.raw().substr(0, 31)), false},
        {"bad base64", "cvpm-ed25519 " + id + " " + b64.substr(0, b64.size() - 1) + "!", false},
        {"empty", "", false},
    };
    // Success must yield this key's raw bytes; each refusal must also fill in why.
    for (const auto& c : cases) {
        std::string why;
        const auto parsed = trust::parse_public_key(c.text, &why);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.what << ": " << why;
        if (parsed) {
            EXPECT_EQ(parsed->raw, key.raw()) << c.what;
        } else {
            EXPECT_FALSE(why.empty()) << c.what;
        }
    }
}

// Round-trips lengths 0 to 4, so each padding case occurs, plus NUL and 0xff bytes; the refused
// texts lack padding, pad in the wrong place, leave trailing bits set, or hold a newline or blank.
TEST(TrustBase64, DecodesOnlyCanonicalPaddedText) {
    for (const std::string& bytes : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)})
        EXPECT_EQ(trust::base64_decode(trust::base64_encode(bytes)), bytes);
    // Each of these has another spelling of the same bytes, or none.
    for (const char* text : {"Zg", "Zg=", "Zh==", "Zm9=v", "Zm9v\n", "====", "Z===", "Zm 9v"})
        EXPECT_FALSE(trust::base64_decode(text).has_value()) << text;
}

// verifying_key returns the trusted key whose signature checks out, not merely whether one did.
TEST(TrustSignature, AnyTrustedKeyThatSignedTheExactBytesVerifies) {
    const test_key old_key, new_key, stranger;
    const std::string index = "[{\"_id\": 1, \"name\": \"a\"}]\n";
    const auto signature = new_key.sign(index);
    // Rotation: the new key verifies while the old one is still trusted.
    const auto by = trust::verifying_key(index, signature, {old_key.public_key(), new_key.public_key()});
    ASSERT_TRUE(by.has_value());
    EXPECT_EQ(by->id, new_key.public_key().id);

    // Changes the quote after "[{", a single byte, so the signature must no longer match.
    std::string changed = index;
    changed[2] = 'X';
    // A trusted key that did not sign, an empty key list and a 63-byte signature are each refused
    // as surely as altered bytes.
    struct {
        const char* what;
        std::string bytes, signature;
        std::vector<trust::public_key> keys;
    } refused[] = {
        {"one byte changed", changed, signature, {new_key.public_key()}},
        {"a byte added", index + " ", signature, {new_key.public_key()}},
        {"signed by a key that is not trusted", index, stranger.sign(index), {old_key.public_key(), new_key.public_key()}},
        {"no trusted key", index, signature, {}},
        {"signature cut", index, signature.substr(0, 63), {new_key.public_key()}},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(trust::verifying_key(c.bytes, c.signature, c.keys).has_value()) << c.what;
}

// decode_signature trims surrounding blanks and line ends, then insists on exactly 64 decoded
// bytes, so 48 bytes, a text page and an empty file all fail.
TEST(TrustSignature, SignatureFileIsBase64OfSixtyFourBytesWithBlanksAround) {
    const test_key key;
    const auto signature = key.sign("x");
    EXPECT_EQ(trust::decode_signature(trust::base64_encode(signature) + "\n"), signature);
    EXPECT_EQ(trust::decode_signature("  " + trust::base64_encode(signature) + "\r\n"), signature);
    EXPECT_FALSE(trust::decode_signature(trust::base64_encode(signature.substr(0, 48))));
    EXPECT_FALSE(trust::decode_signature("<html>not found</html>"));
    EXPECT_FALSE(trust::decode_signature(""));
}

// No keys and no problems means signatures are not required; both folders are read, system keys
// listed first, and the README is skipped without being reported as a problem.
TEST(TrustFolders, KeysOfBothFoldersAndUnusableFilesMakeSignaturesRequired) {
    trust_home t;
    EXPECT_FALSE(trust::load_trusted_keys().required());

    const test_key system_key, user_key;
    write_file(t.home.system_trust_dir() / "publisher.pub", system_key.line());
    write_file(t.home.system_trust_dir() / "README", "not a key, not read");
    write_file(t.home.user_trust_dir() / (user_key.public_key().id + ".pub"), user_key.line());
    auto keys = trust::load_trusted_keys();
    ASSERT_EQ(keys.keys.size(), 2u);
    EXPECT_TRUE(keys.keys[0].system);
    EXPECT_EQ(keys.keys[0].id, system_key.public_key().id);
    EXPECT_FALSE(keys.keys[1].system);
    EXPECT_TRUE(keys.problems.empty());

    // A damaged key alone must not switch the check off.
    fs::remove(t.home.system_trust_dir() / "publisher.pub");
    fs::remove(t.home.user_trust_dir() / (user_key.public_key().id + ".pub"));
    // The id does not match the key and the key is far too short, so the file is rejected and
    // reported.
    write_file(t.home.user_trust_dir() / "broken.pub", "cvpm-ed25519 0000 AAAA\n");
    keys = trust::load_trusted_keys();
    EXPECT_TRUE(keys.keys.empty());
    // A problem file still makes signatures required, so breaking a key file cannot turn
    // verification off.
    EXPECT_TRUE(keys.required());
    ASSERT_EQ(keys.problems.size(), 1u);
    EXPECT_NE(keys.problems[0].find("broken.pub"), std::string::npos);
}

// add_trusted_key stores exactly the canonical line as <id>.pub in the user folder with mode 0644;
// an id containing path parts never reaches the file system.
TEST(TrustFolders, AddWritesOnlyTheKeyLineUnderItsIdAndRemoveTakesOnlyUserKeys) {
    trust_home t;
    const test_key key, system_key;
    write_file(t.home.root() / "publisher.pub", key.line());
    trust::public_key added;
    std::string why;
    ASSERT_TRUE(trust::add_trusted_key((t.home.root() / "publisher.pub").string(), &added, &why)) << why;
    const fs::path stored = t.home.user_trust_dir() / (added.id + ".pub");
    EXPECT_EQ(read_file(stored), key.line());
    struct stat st {};
    ASSERT_EQ(stat(stored.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Not a key: nothing is added.
    write_file(t.home.root() / "evil.pub", "cvpm-ed25519 ../../x AAAA\n");
    EXPECT_FALSE(trust::add_trusted_key((t.home.root() / "evil.pub").string(), nullptr, &why));
    // The folder still holds only the file stored by the first add.
    EXPECT_EQ(std::distance(fs::directory_iterator(t.home.user_trust_dir()), fs::directory_iterator()), 1);

    write_file(t.home.system_trust_dir() / "site.pub", system_key.line());
    // A system key's id, an unknown id and a path-like id are all refused with a reason, and the
    // system file survives.
    for (const std::string& id : std::vector<std::string>{system_key.public_key().id, std::string("0123456789abcdef"), std::string("../trusted")}) {
        EXPECT_FALSE(trust::remove_trusted_key(id, &why)) << id;
        EXPECT_FALSE(why.empty());
    }
    EXPECT_TRUE(fs::exists(t.home.system_trust_dir() / "site.pub"));
    EXPECT_TRUE(trust::remove_trusted_key(added.id, &why)) << why;
    EXPECT_FALSE(fs::exists(stored));
}
