/*
 * Drives the server_requests functions against a local HTTP server that serves canned answers
 * under "/repo/", then checks both what the functions return and the exact request targets the
 * server recorded. Each fixture starts the server, loads the configuration inside a temporary home
 * and points the base URL at the server, so every request goes to 127.0.0.1. A test sets the reply
 * for a route with answer() before it calls the code under test. The handler reads that reply
 * under the same mutex, because the server answers on its own thread. The gensalt test needs no
 * server and seeds the generator itself.
 */
#include "network/server_requests.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>

#include "config/config.h"
#include "network/test_http_server.h"
#include "testing/temp_env.h"
#include "testing/test_server.h"

namespace {

using network_test::local_server;

// A package server under "/repo/" whose answers each test sets.
class server_requests_test : public ::testing::Test {
protected:
    // Routes are registered before start(), and the base URL is only formed after start() has
    // bound a port, because url() builds it from that port.
    server_requests_test() {
        // Builds one handler per route. Each handler keeps the route's key and looks it up in
        // answers_ when a request arrives, so a test can change the reply between calls.
        auto answer = [this](const std::string& which) {
            return [this, which](const httplib::Request&, httplib::Response& res) {
                std::lock_guard guard(lock_);
                // operator[] inserts a default canned entry for a route no test has set, so such a
                // route answers 404 with an empty body.
                const auto& a = answers_[which];
                res.status = a.status;
                res.set_content(a.body, "application/json");
                // The header is sent only when a test names an encoding; the two gzip cases rely
                // on this to tell a labelled body from an unlabelled one.
                if (!a.encoding.empty()) res.set_header("Content-Encoding", a.encoding);
            };
        };
        server_.routes().Get("/repo/package/index.json", answer("index"));
        server_.routes().Get("/repo/account/testlogin.json", answer("login"));
        server_.start();
        config::load_config();
        config::set_base_url(server_.url("/repo/"));
    }

    // Replaces the whole reply for which; by default it is a 200 with no Content-Encoding header.
    void answer(const std::string& which, std::string body, int status = 200, std::string encoding = "") {
        std::lock_guard guard(lock_);
        answers_[which] = {status, std::move(body), std::move(encoding)};
    }

    struct canned {
        int status = 404;
        std::string body;
        std::string encoding;  // Content-Encoding, when set
    };

    // Members are built in declaration order, so the temporary home and the no_proxy setting exist
    // before the server starts and before the constructor body loads the configuration; the server
    // is destroyed before them.
    testing_support::temp_home home_;
    testing_support::scoped_env no_proxy_{"no_proxy", std::string("127.0.0.1")};
    local_server server_;
    std::mutex lock_;
    std::map<std::string, canned> answers_;
};

// The ids 30, 10, 20 come back unsorted, and the third record has no version but is still a
// record.
TEST_F(server_requests_test, index_becomes_records_in_server_order) {
    answer("index", R"([
        {"_id": 30, "name": "zeta", "version": "1.0"},
        {"_id": 10, "name": "alpha", "version": "2.1"},
        {"_id": 20, "name": "mid"}
    ])");
    auto list = server_requests::get_all_packages();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].id, 30);
    EXPECT_EQ((*list)[0].name, "zeta");
    EXPECT_EQ((*list)[1].id, 10);
    EXPECT_EQ((*list)[1].version, "2.1");
    EXPECT_EQ((*list)[2].name, "mid");
    // A single request, whose target is the base URL's path followed directly by the index path.
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/repo/package/index.json");
}

// A gzip stream, as a proxy may send it to a client that never asked for one.
std::string gzipped(const std::string& text) {
    // The text is written to a file so that gzip can read it; -n leaves the name and time stamp
    // out of the stream, and the compressed bytes are taken from the program's standard output.
    testing_support::scoped_temp_dir dir;
    testing_support::write_file(dir.path() / "index.json", text);
    return testing_support::run_program({"gzip", "-c", "-n", (dir.path() / "index.json").string()}).out;
}

// What a hotel network's login page, a proxy or a broken transfer hands over
// in place of the index: none of it may pass for an (empty) catalogue, while
// an empty array is one.
TEST_F(server_requests_test, only_a_json_array_is_a_catalogue) {
    const std::string index = R"([{"_id": 1, "name": "x"}])";
    struct case_t {
        const char* what;
        std::string body;
        bool catalogue;
        // Most cases leave the encoding empty and the record count at 0, which is what an empty
        // array yields.
        std::string encoding = "";
        std::size_t records = 0;
    };
    const case_t cases[] = {
        {"empty array", "[]", true},
        {"empty array with blanks", " [ ]\r\n", true},
        {"login page", "<html><body><form action=\"/login\">Hotel Wi-Fi</form></body></html>", false},
        {"not JSON", "this is not JSON", false},
        {"cut short", "[{\"_id\": 1,", false},
        {"object root", R"({"_id": 1, "name": "x"})", false},
        {"text root", R"("[]")", false},
        {"null", "null", false},
        // The client asks for gzip (static servers keep a compressed index),
        // so a body that says it is gzip is decoded; one that does not say so
        // is taken as it is, and is no catalogue.
        {"gzip body with its header", gzipped(index), true, "gzip", 1},
        {"gzip body without its header", gzipped(index), false},
    };
    // Empty validators name no earlier copy, so each case asks for the full index again after its
    // reply has been replaced.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer("index", c.body, 200, c.encoding);
        const auto got = server_requests::get_all_packages_if_changed({});
        if (c.catalogue) {
            ASSERT_TRUE(got.list);
            EXPECT_EQ(got.list->size(), c.records);
            // When a list is present, failure stays empty.
            EXPECT_EQ(got.failure, "");
        } else {
            EXPECT_EQ(got.list, std::nullopt);
            EXPECT_EQ(got.failure, "the server's answer is not a package catalogue");
            // A body that arrived but is not a catalogue is not a transport failure, so no_answer
            // stays false.
            EXPECT_FALSE(got.no_answer);
        }
    }
}

// A legacy server may write names in Latin-1: the whole index is then read as
// Latin-1, and a valid UTF-8 index is read as it is.
TEST_F(server_requests_test, index_that_is_not_utf8_is_read_as_latin1) {
    struct case_t {
        const char* what;
        std::string body;
        std::string name, description;
    };
    // The first body holds bytes that are not valid UTF-8, so read_index converts the whole text
    // from Latin-1 and the expected fields are their UTF-8 forms. The second body is already UTF-8
    // and must come back unchanged.
    const case_t cases[] = {
        {"Latin-1 name", "[{\"_id\": 1, \"name\": \"caf\xE9\", \"description\": \"na\xEFve\"}]",
         "caf\xC3\xA9", "na\xC3\xAFve"},
        {"UTF-8 name", "[{\"_id\": 1, \"name\": \"caf\xC3\xA9\", \"description\": \"\xE2\x82\xAC\"}]",
         "caf\xC3\xA9", "\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer("index", c.body);
        auto list = server_requests::get_all_packages();
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ((*list)[0].id, 1);
        EXPECT_EQ((*list)[0].name, c.name);
        EXPECT_EQ((*list)[0].description, c.description);
    }
}

TEST_F(server_requests_test, no_answer_leaves_the_catalogue_absent) {
    // A 404 counts as no answer even though its body would be a valid empty catalogue.
    answer("index", "[]", 404);
    const auto refused = server_requests::get_all_packages_if_changed({});
    EXPECT_EQ(refused.list, std::nullopt);
    // The transport's own words, and the status as a value.
    EXPECT_TRUE(refused.no_answer);
    EXPECT_EQ(refused.facts.http_status, 404);
    // The failure text comes from the transport and mentions the status; the stream operator
    // prints it if the check fails.
    EXPECT_NE(refused.failure.find("404"), std::string::npos) << refused.failure;
    // An empty 200 body must not pass for a catalogue either.
    answer("index", "", 200);
    EXPECT_EQ(server_requests::get_all_packages(), std::nullopt);

    // Nothing listens on a port that was free a moment ago, so the connection fails and both the
    // index and the login test give nothing.
    config::set_base_url("http://127.0.0.1:" + std::to_string(network_test::unused_port()) + "/");
    EXPECT_EQ(server_requests::get_all_packages(), std::nullopt);
    // An account is stored so that test_login really sends a request instead of returning false
    // for lack of an account.
    config::set_auth("someone@example.org", "secret");
    EXPECT_FALSE(server_requests::test_login());
}

TEST_F(server_requests_test, login_succeeds_only_on_a_quoted_okay) {
    config::set_auth("someone@example.org", "secret");
    struct case_t {
        const char* body;
        int status;
        bool accepted;
    };
    // test_login looks for the token "okay" with its double quotes, case-sensitively. In "not
    // okay" the quote comes before "not", so that case fails, as do the unquoted, single-quoted
    // and upper-case forms. A 403 is refused even with the right body.
    const case_t cases[] = {
        {R"({"status": "okay"})", 200, true},
        {R"("okay")", 200, true},
        {R"({"status": "not okay"})", 200, false},
        {R"({"status": okay})", 200, false},
        {"'okay'", 200, false},
        {R"({"status": "OKAY"})", 200, false},
        {R"({"status": "okay"})", 403, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        answer("login", c.body, c.status);
        EXPECT_EQ(server_requests::test_login(), c.accepted);
    }
}

TEST_F(server_requests_test, login_carries_user_salted_digest_and_salt) {
    const std::string user = "someone@example.org";
    config::set_auth(user, "secret");
    answer("login", R"({"status": "okay"})");
    ASSERT_TRUE(server_requests::test_login());

    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The at-sign goes out as typed, and the parameters in this order.
    const std::regex form(R"(/repo/account/testlogin\.json\?username=someone@example\.org&password=([0-9a-f]{32})&salt=([a-y]{10}))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(seen[0].target, m, form)) << seen[0].target;
    // Recomputes md5(md5(user + password) + salt) from the salt the server saw; the stored digest
    // salted by config::salt_password must match it.
    EXPECT_EQ(m[1].str(), config::calc_md5(config::calc_md5(user + "secret") + m[2].str()));
}

// The fixture's temporary home holds no account.
TEST_F(server_requests_test, without_an_account_no_request_is_made) {
    answer("login", R"({"status": "okay"})");
    EXPECT_EQ(server_requests::auth_query_string(), "");
    EXPECT_FALSE(server_requests::test_login());
    // Neither call may reach the server.
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(server_requests_test, auth_query_is_freshly_salted_each_time) {
    const std::string user = "a.user+tag@example.org";
    config::set_auth(user, "pass word");
    // The greedy (.*) still has to equal the whole name, so the plus, dot and at-sign go out
    // unencoded, and the space in the password stays inside the digest.
    const std::regex form(R"(username=(.*)&password=([0-9a-f]{32})&salt=([a-y]{10}))");
    std::set<std::string> salts, digests;
    for (int i = 0; i < 5; ++i) {
        const std::string query = server_requests::auth_query_string();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(query, m, form)) << query;
        EXPECT_EQ(m[1].str(), user);
        EXPECT_EQ(m[2].str(), config::calc_md5(config::calc_md5(user + "pass word") + m[3].str()));
        salts.insert(m[3].str());
        digests.insert(m[2].str());
    }
    // There are 25^10 possible salts, so five draws should never repeat. A fresh salt each time
    // also gives a fresh digest.
    EXPECT_EQ(salts.size(), 5u);
    EXPECT_EQ(digests.size(), 5u);
}

TEST_F(server_requests_test, auth_query_is_cut_at_256_characters) {
    // The name has 300 + 12 = 312 characters. "username=" takes 9 of the 256, so the query holds
    // only the first 247 characters of the name, and the password and salt are cut off entirely.
    const std::string user = std::string(300, 'u') + "@example.org";
    config::set_auth(user, "secret");
    const std::string query = server_requests::auth_query_string();
    EXPECT_EQ(query, "username=" + user.substr(0, 256 - 9));
}

TEST(gensalt, ten_letters_from_a_to_y_covering_all_25) {
    // 4000 salts of 10 letters each give 40000 draws, enough for every one of the 25 letters to
    // turn up.
    server_requests::seed_random();
    std::set<char> letters;
    for (int i = 0; i < 4000; ++i) {
        const std::string salt = server_requests::gensalt();
        ASSERT_EQ(salt.size(), 10u) << salt;
        for (char c : salt) {
            ASSERT_GE(c, 'a') << salt;
            ASSERT_LE(c, 'y') << salt;
            letters.insert(c);
        }
    }
    // An off-by-one in the scaling would leave 'y' (or 'a') out.
    EXPECT_EQ(letters.size(), 25u);
}

}  // namespace
