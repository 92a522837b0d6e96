// cvpm-server as a separate process on loopback, spoken to with curl.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

#include "testing/temp_env.h"
#include "testing/test_server.h"
#include "tools/common/md5_hex.h"
#include "tools/tools_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_file;
using testing_support::scoped_temp_dir;
using testing_support::server_options;
using testing_support::test_server;
using tools_test::fetch;

constexpr const char* secret_marker = "SECRET-OUTSIDE-THE-ROOT";
constexpr const char* email = "ann@example.com";
constexpr const char* password = "wonderland";

std::string account_query(const std::string& user, const std::string& pass,
                          const std::string& salt) {
    std::string salted = tool_common::md5_hex(tool_common::md5_hex(user + pass) + salt);
    return "username=" + user + "&password=" + salted + "&salt=" + salt;
}

// One repository for the whole suite: a public and a restricted package, an
// account, a file outside the root and links pointing out of and within it.
class server_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new scoped_temp_dir;
        const fs::path src = tmp_->path() / "src";
        tools_test::write_package_source(src, "alpha",
                                         {{"_id", 1}, {"name", "alpha"}, {"version", "1.0"}},
                                         {{"alpha/a.f90", "module a\nend module\n"}});
        tools_test::write_package_source(
            src, "closed", {{"_id", 2}, {"name", "closed"}, {"version", "2.0"}, {"restricted", true}},
            {{"closed/c.f90", std::string(3000, 'c')}});
        testing_support::write_users_file(src / "users.json",
                                          {{email, tool_common::md5_hex(std::string(email) + password)}});
        ASSERT_TRUE(testing_support::build_repository(src, root()));
        testing_support::write_file(tmp_->path() / "outside.txt", secret_marker);
        testing_support::write_file(root() / "public/empty.txt", "");
        fs::create_symlink(tmp_->path() / "outside.txt", root() / "public/link-out.txt");
        fs::create_symlink(root() / "public/package/index.json", root() / "public/link-in.json");
    }
    static void TearDownTestSuite() {
        delete tmp_;
        tmp_ = nullptr;
    }

    static fs::path root() { return tmp_->path() / "repo"; }
    static std::string index_text() { return read_file(root() / "public/package/index.json"); }

    static inline scoped_temp_dir* tmp_ = nullptr;
};

TEST_F(server_test, serves_index_and_archives_byte_for_byte) {
    test_server server(root());
    auto index = fetch(server.base_url() + "package/index.json");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, index_text());
    EXPECT_EQ(index.content_type, "application/json");

    auto archive = fetch(server.base_url() + "package/archives/alpha-1.0.zip?");
    EXPECT_EQ(archive.status, 200);
    EXPECT_EQ(archive.body, read_file(root() / "public/package/archives/alpha-1.0.zip"));
    EXPECT_EQ(archive.content_type, "application/zip");

    // An empty file is an empty 200 answer, and a link inside the root is followed.
    auto empty = fetch(server.base_url() + "empty.txt");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
    EXPECT_EQ(fetch(server.base_url() + "link-in.json").body, index_text());
}

TEST_F(server_test, missing_paths_and_folders_are_not_found) {
    test_server server(root());
    for (const char* path : {"package/nothing.json", "package/", "package", "", "account/",
                             "package/archives/alpha-9.zip"}) {
        auto a = fetch(server.base_url() + path);
        EXPECT_EQ(a.curl_exit, 0) << path;
        EXPECT_EQ(a.status, 404) << path;
    }
}

TEST_F(server_test, paths_never_lead_out_of_the_root_or_to_its_configuration) {
    test_server server(root());
    const std::string host = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string secret_digest = tool_common::md5_hex(std::string(email) + password);
    for (const char* path : {"/../outside.txt", "/package/../../outside.txt",
                             "/%2e%2e/outside.txt", "/package/%2E%2E/%2e%2e/outside.txt",
                             "/..%2foutside.txt", "/link-out.txt", "//etc/passwd",
                             "/%2fetc%2fpasswd", "/users.json", "/restricted.json",
                             "/./users.json", "/package/../users.json"}) {
        auto a = fetch(host + path);
        EXPECT_NE(a.status, 200) << path;
        EXPECT_EQ(a.body.find(secret_marker), std::string::npos) << path;
        EXPECT_EQ(a.body.find(secret_digest), std::string::npos) << path;
        EXPECT_EQ(a.body.find("root:"), std::string::npos) << path;
    }
}

TEST_F(server_test, login_test_answers_okay_only_for_the_salted_account_digest) {
    test_server server(root());
    const std::string salted_other = tool_common::md5_hex(
        tool_common::md5_hex(std::string(email) + password) + "bbbbbbbbbb");
    struct test_case {
        const char* what;
        std::string query;
        bool okay;
    };
    const std::vector<test_case> cases = {
        {"right account", account_query(email, password, "abcdefghij"), true},
        {"another fresh salt", account_query(email, password, "yyyyyyyyyy"), true},
        {"wrong password", account_query(email, "alice", "abcdefghij"), false},
        {"unknown user", account_query("bob@example.com", password, "abcdefghij"), false},
        {"digest salted with another salt",
         "username=" + std::string(email) + "&password=" + salted_other + "&salt=abcdefghij", false},
        {"no salt", "username=" + std::string(email) + "&password=" + salted_other, false},
        {"no query", "", false},
    };
    for (const auto& c : cases) {
        auto a = fetch(server.base_url() + "account/testlogin.json?" + c.query);
        EXPECT_EQ(a.status, 200) << c.what;
        EXPECT_EQ(a.body.find("\"okay\"") != std::string::npos, c.okay) << c.what << ": " << a.body;
        EXPECT_TRUE(json::parse(a.body, nullptr, false).is_object()) << c.what;
    }
}

// --auth-only judges the request that X-Original-URI names and serves no
// file itself, whatever path the subrequest arrives on.
TEST_F(server_test, auth_only_mode_answers_204_or_403_for_the_original_request) {
    test_server server(server_options{.root = root(), .auth_only = true});
    const std::string closed = "/package/archives/closed-2.0.zip";
    const struct {
        const char* what;
        std::optional<std::string> original;  // no header when unset
        int status;
        const char* access;
    } cases[] = {
        {"no original request", std::nullopt, 403, ""},
        {"public archive", "/package/archives/alpha-1.0.zip?", 204, "public"},
        {"restricted, no query", closed, 403, ""},
        {"restricted, wrong password", closed + "?" + account_query(email, "nope", "abcdefghij"), 403, ""},
        {"restricted, good query", closed + "?" + account_query(email, password, "abcdefghij"), 204, "account"},
        {"restricted, replayed", closed + "?" + account_query(email, password, "abcdefghij"), 403, ""},
        {"restricted, odd spelling", "/package/x/../archives/closed-2.0.zip", 403, ""},
        {"login test, no query", "/account/testlogin.json", 403, ""},
        {"login test, good query", "/account/testlogin.json?" + account_query(email, password, "qqqqqqqqqq"), 204,
         "account"},
        {"accounts file", "/users.json", 403, ""},
    };
    scoped_temp_dir dir;
    const fs::path head = dir.path() / "head";
    for (const auto& c : cases) {
        std::vector<std::string> extra = {"-D", head.string()};
        if (c.original) extra.insert(extra.end(), {"-H", "X-Original-URI: " + *c.original});
        const auto a = fetch(server.base_url() + "_auth", extra);
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.body.find("PK"), std::string::npos) << c.what;  // no archive bytes
        if (c.status == 204) {
            EXPECT_NE(read_file(head).find(std::string("X-Cvpm-Access: ") + c.access), std::string::npos) << c.what;
        }
    }
}

TEST_F(server_test, restricted_archive_needs_a_valid_account_query) {
    test_server server(root());
    const std::string url = server.base_url() + "package/archives/closed-2.0.zip";
    EXPECT_EQ(fetch(url).status, 403);
    EXPECT_EQ(fetch(url + "?").status, 403);
    EXPECT_EQ(fetch(url + "?" + account_query(email, "nope", "abcdefghij")).status, 403);

    auto granted = fetch(url + "?" + account_query(email, password, "abcdefghij"));
    EXPECT_EQ(granted.status, 200);
    EXPECT_EQ(granted.body, read_file(root() / "public/package/archives/closed-2.0.zip"));
    // The same query again is a replay.
    EXPECT_EQ(fetch(url + "?" + account_query(email, password, "abcdefghij")).status, 403);

    // A public archive ignores the query, valid or not.
    EXPECT_EQ(fetch(server.base_url() + "package/archives/alpha-1.0.zip?" +
                    account_query(email, "nope", "x"))
                  .status,
              200);
}

// A query copied off the wire must not log in again. One server remembers
// two pairs, so the steps also show which pair it forgets first.
TEST_F(server_test, replayed_account_queries_are_refused_like_a_wrong_password) {
    test_server server(server_options{.root = root(), .remember_logins = 2});
    const std::string login = server.base_url() + "account/testlogin.json?";
    const std::string archive = server.base_url() + "package/archives/closed-2.0.zip?";
    const auto wrong_password = fetch(login + account_query(email, "alice", "kkkkkkkkkk"));
    const auto no_account = fetch(archive);
    ASSERT_EQ(wrong_password.status, 200);
    ASSERT_EQ(no_account.status, 403);
    struct step {
        const char* what;
        bool to_archive;
        const char* pass;
        const char* salt;
        bool accepted;
    };
    const step steps[] = {
        {"first use", false, password, "aaaaaaaaaa", true},
        {"the identical query again", false, password, "aaaaaaaaaa", false},
        {"the same pair for an archive", true, password, "aaaaaaaaaa", false},
        {"a new salt", false, password, "bbbbbbbbbb", true},
        {"a new salt for an archive; the oldest pair is forgotten", true, password, "cccccccccc", true},
        {"the newest pair again", false, password, "cccccccccc", false},
        {"the forgotten pair is accepted again", false, password, "aaaaaaaaaa", true},
        {"which pushes out the next oldest", false, password, "bbbbbbbbbb", true},
        {"the pair remembered longer stays refused", true, password, "aaaaaaaaaa", false},
        {"a wrong password does not use up its salt", false, "alice", "dddddddddd", false},
        {"so the right one with that salt logs in", true, password, "dddddddddd", true},
    };
    for (const auto& s : steps) {
        auto a = fetch((s.to_archive ? archive : login) + account_query(email, s.pass, s.salt));
        const auto& refused = s.to_archive ? no_account : wrong_password;
        if (s.accepted) {
            EXPECT_EQ(a.status, 200) << s.what;
            EXPECT_NE(a.body, refused.body) << s.what;
        } else {
            EXPECT_EQ(a.status, refused.status) << s.what;
            EXPECT_EQ(a.body, refused.body) << s.what;
        }
    }
}

TEST_F(server_test, users_option_replaces_the_repository_accounts) {
    scoped_temp_dir tmp;
    testing_support::write_users_file(tmp.path() / "other.json",
                                      {{"cy@example.com", tool_common::md5_hex("cy@example.compw")}});
    test_server server(server_options{.root = root(), .users = tmp.path() / "other.json"});
    auto login = [&](const std::string& q) {
        return fetch(server.base_url() + "account/testlogin.json?" + q).body;
    };
    EXPECT_NE(login(account_query("cy@example.com", "pw", "abcabcabca")).find("\"okay\""),
              std::string::npos);
    EXPECT_EQ(login(account_query(email, password, "abcabcabca")).find("\"okay\""),
              std::string::npos);
}

// Header lines are kept until the request is complete, so a server that
// took any number of them could be made to grow without bound by one client.
TEST_F(server_test, a_flood_of_header_lines_is_refused_and_the_server_carries_on) {
    test_server server(root());
    struct test_case {
        const char* what;
        std::string line;
        std::size_t count;
        bool refused;
    };
    const std::vector<test_case> cases = {
        {"ten thousand short lines", "X-Filler: 1\r\n", 10000, true},
        {"a thousand long lines, 4 MB", "X-Filler: " + std::string(4000, 'f') + "\r\n", 1000, true},
        {"a hundred lines, more than any client sends", "X-Filler: " + std::string(60, 'f') + "\r\n",
         100, false},
    };
    for (const auto& c : cases) {
        auto a = tools_test::send_header_lines(server.port(), "/package/index.json", c.line, c.count);
        if (c.refused) {
            // The answer says why, or the server hung up without reading on.
            EXPECT_TRUE(a.answer.rfind("HTTP/1.1 431 ", 0) == 0 || (a.answer.empty() && a.hung_up))
                << c.what << ": " << a.answer.substr(0, 100);
        } else {
            EXPECT_TRUE(a.sent_all) << c.what;
            EXPECT_EQ(a.answer.rfind("HTTP/1.1 200 ", 0), 0u) << c.what << ": " << a.answer.substr(0, 100);
        }
        EXPECT_EQ(fetch(server.base_url() + "package/index.json").body, index_text()) << c.what;
    }
}

TEST_F(server_test, access_log_records_paths_but_never_queries) {
    scoped_temp_dir tmp;
    const fs::path log = tmp.path() / "access.log";
    {
        test_server server(server_options{.root = root(), .access_log = log});
        fetch(server.base_url() + "account/testlogin.json?" +
              account_query(email, password, "qqqqqqqqqq"));
        fetch(server.base_url() + "package/archives/closed-2.0.zip?" +
              account_query(email, password, "rrrrrrrrrr"));
        EXPECT_EQ(server.stop(), 0);
    }
    std::string text = read_file(log);
    EXPECT_NE(text.find("GET /account/testlogin.json 200"), std::string::npos) << text;
    EXPECT_NE(text.find("GET /package/archives/closed-2.0.zip 200"), std::string::npos) << text;
    for (const char* leaked : {"qqqqqqqqqq", "rrrrrrrrrr", "password", "ann@", "?"})
        EXPECT_EQ(text.find(leaked), std::string::npos) << leaked;
}

TEST_F(server_test, https_is_trusted_only_through_the_test_ca) {
    scoped_temp_dir tmp;
    auto certs = testing_support::make_test_certificates(tmp.path() / "ca");
    auto stranger = testing_support::make_test_certificates(tmp.path() / "other-ca");
    ASSERT_TRUE(certs && stranger);
    test_server server(server_options{.root = root(), .cert = certs->server_cert,
                                      .key = certs->server_key});
    ASSERT_EQ(server.base_url().rfind("https://127.0.0.1:", 0), 0u);

    auto trusted = fetch(server.base_url() + "package/index.json",
                         {"--cacert", certs->ca_cert.string()});
    EXPECT_EQ(trusted.curl_exit, 0);
    EXPECT_EQ(trusted.body, index_text());
    auto by_name = fetch("https://localhost:" + std::to_string(server.port()) + "/package/index.json",
                         {"--cacert", certs->ca_cert.string()});
    EXPECT_EQ(by_name.body, index_text());

    // curl exits 60 when the peer's certificate cannot be verified.
    EXPECT_EQ(fetch(server.base_url() + "package/index.json",
                    {"--cacert", stranger->ca_cert.string()}).curl_exit, 60);
    EXPECT_EQ(fetch(server.base_url() + "package/index.json").curl_exit, 60);
    // Plain HTTP to the TLS port gets no answer.
    EXPECT_NE(fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/package/index.json")
                  .status, 200);
}

TEST_F(server_test, faults_break_answers_as_named) {
    struct test_case {
        const char* fault;
        const char* arg;
        const char* path;
        std::vector<std::string> curl_args;
        int curl_exit;  // -1: do not check
        int status;     // -1: do not check
        std::function<bool(const std::string&)> body_ok;
    };
    auto any = [](const std::string&) { return true; };
    auto json_is = [](auto pred) {
        return [pred](const std::string& b) { return pred(json::parse(b, nullptr, false)); };
    };
    const std::vector<test_case> cases = {
        {"status500", "", "package/index.json", {}, 0, 500, any},
        {"status404", "", "package/index.json", {}, 0, 404, any},
        {"status401", "", "account/testlogin.json", {}, 0, 401, any},
        {"status", "418", "package/index.json", {}, 0, 418, any},
        // curl 18: the transfer ended before the promised body.
        {"cut_body", "", "package/index.json", {}, 18, 200, any},
        {"truncated_chunked", "", "package/index.json", {}, 18, 200, any},
        {"redirect_loop", "", "package/index.json", {"-L", "--max-redirs", "5"}, 47, 302, any},
        {"not_zip", "", "package/archives/alpha-1.0.zip", {}, 0, 200,
         [](const std::string& b) { return b.rfind("<!DOCTYPE html>", 0) == 0; }},
        {"not_zip", "", "package/index.json", {}, 0, 200,
         [](const std::string& b) { return json::parse(b, nullptr, false).is_array(); }},
        {"index_object", "", "package/index.json", {}, 0, 200,
         json_is([](const json& j) { return j.is_object() && j["packages"].size() == 2; })},
        {"index_numbers", "", "package/index.json", {}, 0, 200,
         json_is([](const json& j) { return j == json::array({1, 2, 3}); })},
        {"index_not_json", "", "package/index.json", {}, 0, 200,
         json_is([](const json& j) { return j.is_discarded(); })},
        // curl 28: timed out.
        {"idle", "", "package/index.json", {"--max-time", "1"}, 28, -1, any},
        {"slow_drip", "300", "package/index.json", {"--max-time", "1"}, 28, 200,
         [](const std::string& b) { return !b.empty() && b.size() < 10; }},
        {"endless", "", "package/index.json", {"--max-time", "1"}, 28, 200,
         [](const std::string& b) { return b.size() > 1000000; }},
        {"echo_headers", "", "package/x.JSON", {"-H", "Accept: text/*"}, 0, 200,
         json_is([](const json& j) {
             return j["path"] == "/package/x.JSON" && j["headers"]["Accept"] == "text/*";
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + c.path);
        test_server server(server_options{.root = root(), .fault = c.fault, .fault_arg = c.arg});
        auto a = fetch(server.base_url() + c.path, c.curl_args);
        if (c.curl_exit >= 0) {
            EXPECT_EQ(a.curl_exit, c.curl_exit);
        }
        if (c.status >= 0) {
            EXPECT_EQ(a.status, c.status);
        }
        EXPECT_TRUE(c.body_ok(a.body)) << a.body.substr(0, 200);
        EXPECT_EQ(server.stop(), 0);
    }
}

TEST_F(server_test, redirect_to_http_points_at_the_same_path_on_the_given_server) {
    scoped_temp_dir tmp;
    auto certs = testing_support::make_test_certificates(tmp.path());
    ASSERT_TRUE(certs);
    test_server plain(root());
    test_server tls(server_options{.root = root(), .cert = certs->server_cert,
                                   .key = certs->server_key, .fault = "redirect_to_http",
                                   .fault_arg = plain.base_url()});
    const std::string url = tls.base_url() + "package/index.json";
    EXPECT_EQ(fetch(url, {"--cacert", certs->ca_cert.string()}).status, 302);
    auto followed = fetch(url, {"--cacert", certs->ca_cert.string(), "-L"});
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, index_text());
}

TEST_F(server_test, stops_cleanly_on_sigterm_even_with_a_request_held_open) {
    test_server server(server_options{.root = root(), .fault = "idle"});
    std::thread client([&] { fetch(server.base_url() + "package/index.json", {"--max-time", "30"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server.stop(), 0);  // -1 would mean it had to be killed
    client.join();
}

TEST_F(server_test, refuses_to_start_on_a_broken_repository) {
    scoped_temp_dir tmp;
    testing_support::write_file(tmp.path() / "restricted.json", "{\"not\": \"a list\"}");
    EXPECT_THROW(test_server{tmp.path()}, std::runtime_error);
    testing_support::write_file(tmp.path() / "restricted.json", "[\"../escape.zip\"]");
    EXPECT_THROW(test_server{tmp.path()}, std::runtime_error);
    testing_support::write_file(tmp.path() / "restricted.json", "[]");
    testing_support::write_file(tmp.path() / "users.json", "{\"a@b.c\": 5}");
    EXPECT_THROW(test_server{tmp.path()}, std::runtime_error);
    EXPECT_THROW(test_server{tmp.path() / "missing"}, std::runtime_error);
}

TEST_F(server_test, a_failed_listen_says_why) {
    test_server first(root());
    const struct {
        std::string bind;
        int port;
        std::string reason;
    } cases[] = {
        {"127.0.0.1", first.port(), "Address already in use"},
        // A documentation address that no interface of this machine has.
        {"192.0.2.1", 0, "Cannot assign requested address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bind);
        const auto r = testing_support::run_program({testing_support::server_binary().string(), "--root",
                                                     root().string(), "--bind", c.bind, "--port",
                                                     std::to_string(c.port)});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "cvpm-server: cannot listen on " + c.bind + ":" + std::to_string(c.port) + ": " +
                             c.reason + "\n");
    }
}

}  // namespace
