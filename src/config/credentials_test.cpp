/*
 * Tests for the credential functions. calc_md5 must give fixed lowercase hex digests and count
 * embedded zero bytes. set_auth must store only the digest of the trimmed user name and password,
 * after Server and Directory, and keep it across a reload. get_auth must fail without both parts,
 * and salt_password must hash the stored digest together with the salt.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "testing/temp_env.h"

using testing_support::read_file;
using testing_support::temp_home;

TEST(CalcMd5, KnownDigests) {
    // RFC 1321 test suite.
    EXPECT_EQ(config::calc_md5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(config::calc_md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(config::calc_md5("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    // The size-3 string keeps the byte after '\0', so its digest differs from that of "a".
    EXPECT_EQ(config::calc_md5(std::string("a\0b", 3)), config::calc_md5(std::string("a\0b", 3)));
    EXPECT_NE(config::calc_md5(std::string("a\0b", 3)), config::calc_md5("a"));
}

TEST(SetAuth, StoresOnlyTheDigest) {
    temp_home home;
    config::load_config();
    config::set_auth("user@example.com", "s3cret-pass");
    const auto text = read_file(home.settings_file());
    EXPECT_EQ(text.find("s3cret-pass"), std::string::npos);
    auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"Server", "Directory", "Email", "Password"}));
    EXPECT_EQ(doc["Email"], "user@example.com");
    // The digest covers the user name and password joined with nothing between them.
    EXPECT_EQ(doc["Password"], config::calc_md5("user@example.coms3cret-pass"));

    // And it survives a restart.
    config::load_config();
    std::string user, pass;
    ASSERT_TRUE(config::get_auth(user, pass));
    EXPECT_EQ(user, "user@example.com");
    EXPECT_EQ(pass, config::calc_md5("user@example.coms3cret-pass"));
}

TEST(SetAuth, TrailingBlanksIgnoredLeadingBlanksCount) {
    temp_home home;
    config::load_config();
    // Trailing blanks are dropped and a leading blank counts, as the digests built from the
    // trimmed texts show.
    struct row { const char* user; const char* pass; std::string digest; } rows[] = {
        {"bob", "", config::calc_md5("bob")},
        {"bob  ", "pw  ", config::calc_md5("bobpw")},
        {"bob", " pw", config::calc_md5("bob pw")},
    };
    for (auto& r : rows) {
        // Each call replaces the credentials held before it in the same home.
        config::set_auth(r.user, r.pass);
        EXPECT_EQ(config::current().password, r.digest) << r.user << "|" << r.pass;
    }
}

TEST(GetAuth, FalseWithoutBothParts) {
    temp_home home;
    testing_support::write_file(home.settings_file(), R"({"Server":"https://s/","Directory":"/tmp/x","Email":"a@b"})");
    config::load_config();
    std::string user = "keep", pass = "keep";
    EXPECT_FALSE(config::get_auth(user, pass));
    // user still says "keep": a failed get_auth leaves its outputs alone.
    EXPECT_EQ(user, "keep");
}

TEST(SaltPassword, DigestOfDigestAndSalt) {
    const std::string stored = config::calc_md5("user@example.compw");
    std::string a = stored, b = stored, c = stored;
    config::salt_password(a, "abcdefghij");
    config::salt_password(b, "abcdefghij");
    config::salt_password(c, "jihgfedcba");
    // The salted value is the digest of the stored digest's hex text followed by the salt.
    EXPECT_EQ(a, config::calc_md5(stored + "abcdefghij"));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}
