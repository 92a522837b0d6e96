/*
 * Table-driven tests of the account query helpers. Each row pairs an input with its expected
 * result and is checked in a loop. The input or a label is streamed into the failure message, so a
 * failing row names itself.
 */
#include "tools/server/account_check.h"

#include <gtest/gtest.h>

#include "tools/common/md5_hex.h"

namespace {

using package_server::is_valid_account_query;
using package_server::parse_query;
using query = std::map<std::string, std::string>;

TEST(parse_query, splits_decodes_escapes_and_keeps_plus_signs) {
    struct test_case {
        const char* raw;
        query expected;
    };
    // The rows cover an empty query, an unencoded "+" inside an e-mail address, a decoded %40,
    // empty pairs from stray "&" and a value that itself holds "=".
    const test_case cases[] = {
        {"", {}},
        {"username=a+b@example.com&password=ff&salt=abc",
         {{"username", "a+b@example.com"}, {"password", "ff"}, {"salt", "abc"}}},
        {"username=ann%40example.com", {{"username", "ann@example.com"}}},
        {"salt", {{"salt", ""}}},           // a name without "=" has an empty value
        {"a=1&a=2", {{"a", "1"}}},          // the first of repeated names wins
        {"a=%zz&b=%4", {{"a", "%zz"}, {"b", "%4"}}},  // broken escapes stay as they are
        {"&&x=y&", {{"x", "y"}}},
        {"k=v=w", {{"k", "v=w"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_query(c.raw), c.expected) << c.raw;
}

TEST(account_query, any_percent_escape_is_found_wherever_it_stands) {
    // "%%41" is true because its second "%" starts a valid escape, while "%4" and a trailing "%"
    // lack two hex digits before the end.
    const struct {
        const char* raw;
        bool escaped;
    } cases[] = {
        {"username=ann@example.com&password=ff&salt=abc", false},
        {"username=ann%40example.com&password=ff&salt=abc", true},
        {"user%6eame=ann@example.com&password=ff&salt=abc", true},  // in a name
        {"username=ann@example.com&password=ff&salt=ab%63", true},   // at the very end
        {"username=ann@example.com&password=%Ff&salt=abc", true},    // either case of hex
        {"username=a%zz@example.com", false},                        // not an escape: taken as sent
        {"username=a%4", false},
        {"username=a%", false},
        {"%%41", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(package_server::has_percent_escape(c.raw), c.escaped) << c.raw;
}

TEST(account_query, only_the_digest_salted_with_the_sent_salt_is_accepted) {
    // The stored digest is the MD5 of e-mail then password, and good salts it with "abcdefghij"
    // the way a client does.
    const std::string digest = tool_common::md5_hex("ann@example.comsecret");
    const tool_common::users_table users = {{"ann@example.com", digest}};
    const std::string good = tool_common::md5_hex(digest + "abcdefghij");
    struct test_case {
        const char* what;
        query q;
        bool valid;
    };
    // "one character off" swaps the last of the 32 hex digits for a different one. "unsalted
    // digest" sends the stored digest with an empty salt, which is refused before any comparison.
    // "user in other case" shows that user names are looked up exactly.
    const test_case cases[] = {
        {"salted digest", {{"username", "ann@example.com"}, {"password", good}, {"salt", "abcdefghij"}}, true},
        {"other salt", {{"username", "ann@example.com"}, {"password", good}, {"salt", "abcdefghik"}}, false},
        {"unsalted digest", {{"username", "ann@example.com"}, {"password", digest}, {"salt", ""}}, false},
        {"no salt", {{"username", "ann@example.com"}, {"password", good}}, false},
        {"unknown user", {{"username", "bob@example.com"}, {"password", good}, {"salt", "abcdefghij"}}, false},
        {"user in other case", {{"username", "Ann@example.com"}, {"password", good}, {"salt", "abcdefghij"}}, false},
        {"one character off", {{"username", "ann@example.com"}, {"password", good.substr(0, 31) + (good[31] == '0' ? "1" : "0")}, {"salt", "abcdefghij"}}, false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_account_query(users, c.q), c.valid) << c.what;
}

}  // namespace
