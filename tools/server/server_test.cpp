// cvpm-server as a separate process on loopback, spoken to with curl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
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

// If this text shows up in any answer body, a file outside the root was served.
constexpr const char* secret_marker = "SECRET-OUTSIDE-THE-ROOT";
// The suite's account. The users file stores md5_hex(email + password), and account_query salts
// that stored digest again.
constexpr const char* email = "ann@example.com";
constexpr const char* password = "wonderland";

std::string account_query(const std::string& user, const std::string& pass,
                          const std::string& salt) {
    // The server holds D = md5_hex(user + pass), so the query carries md5_hex(D + salt) and never
    // the digest itself; a different salt gives a different password field for the same account.
    std::string salted = tool_common::md5_hex(tool_common::md5_hex(user + pass) + salt);
    return "username=" + user + "&password=" + salted + "&salt=" + salt;
}

// A TCP connection to 127.0.0.1:port from the given loopback address
// (Linux answers on all of 127/8), or -1.
int connect_from(const char* source, int port) {
    // The socket is bound to the chosen source address with port 0, so the kernel picks the local
    // port; this lets a test appear as a second client address.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    // bind and connect run only when the socket was created; on any failure the descriptor is
    // closed and -1 is returned.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
        return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

bool send_all(int fd, const std::string& text) {
    for (std::size_t sent = 0; sent < text.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE; a zero or
        // negative result gives up.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// One whole answer (head and Content-Length body) on a kept-alive
// connection; "" when the server hung up first or nothing came within 15 s.
std::string read_answer(int fd) {
    std::string got;
    for (;;) {
        const auto head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::size_t length = 0;
            const auto at = got.find("Content-Length: ");
            // 16 is the length of "Content-Length: ", and stoul stops at the following CR. The
            // match is case-sensitive, and an answer without the header counts as having an empty
            // body.
            if (at != std::string::npos && at < head_end) length = std::stoul(got.substr(at + 16));
            // The 4 covers the blank line. For example, a head ending at offset 100 with length 50
            // is complete once 154 bytes have arrived.
            if (got.size() >= head_end + 4 + length) return got;
        }
        pollfd p{fd, POLLIN, 0};
        // Waits up to 15 000 ms for more bytes; a timeout or an error ends the read with an empty
        // result.
        if (::poll(&p, 1, 15000) != 1) return "";
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return "";
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// Sends text one byte at a time, `pause` apart, until it is all sent or the
// server hangs up; true when it hung up first.
bool hangs_up_while_dripping(int fd, const std::string& text, std::chrono::milliseconds pause) {
    for (char c : text) {
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return true;
        pollfd p{fd, POLLIN, 0};
        // The poll doubles as the pause between bytes. Any bytes the server sends meanwhile, such
        // as an early error answer, are read and dropped; only end of stream or an error counts as
        // a hang-up.
        if (::poll(&p, 1, static_cast<int>(pause.count())) == 1) {
            char buf[256];
            if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
        }
    }
    return false;
}

// One repository for the whole suite: a public and a restricted package, an
// account, a file outside the root and links pointing out of and within it.
class server_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Heap-allocated, because the directory must outlive every test in the suite;
        // TearDownTestSuite deletes it.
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
        // The served files come from the repository's public folder: the tests fetch
        // root()/public/empty.txt as "empty.txt".
        ASSERT_TRUE(testing_support::build_repository(src, root()));
        testing_support::write_file(tmp_->path() / "outside.txt", secret_marker);
        testing_support::write_file(root() / "public/empty.txt", "");
        // One link leads out of the root, to the secret marker file, and must never be followed to
        // an answer; the other stays inside and must be.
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

    // A bare "?" with no parameters still gets a public archive.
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
    // Folders, including the served root itself (the empty path), answer 404 because only regular
    // files resolve; the curl exit check shows each 404 was a complete answer.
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
    // Covers plain and percent-encoded dot segments, an encoded slash, a link out, a doubled
    // leading slash (whose remainder is absolute), and the repository's own configuration files
    // reached directly or through dot segments.
    for (const char* path : {"/../outside.txt", "/package/../../outside.txt",
                             "/%2e%2e/outside.txt", "/package/%2E%2E/%2e%2e/outside.txt",
                             "/..%2foutside.txt", "/link-out.txt", "//etc/passwd",
                             "/%2fetc%2fpasswd", "/users.json", "/restricted.json",
                             "/./users.json", "/package/../users.json"}) {
        auto a = fetch(host + path);
        EXPECT_NE(a.status, 200) << path;
        EXPECT_EQ(a.body.find(secret_marker), std::string::npos) << path;
        // The stored account digest must never appear, even inside an error body.
        EXPECT_EQ(a.body.find(secret_digest), std::string::npos) << path;
        // Detects a system password file in the body.
        EXPECT_EQ(a.body.find("root:"), std::string::npos) << path;
    }
}

TEST_F(server_test, login_test_answers_okay_only_for_the_salted_account_digest) {
    test_server server(root());
    // A correct digest salted with one salt and then sent with another must fail, so the salt in
    // the query really takes part in the check.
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
        // The login test always answers 200 with a JSON object, so only the "okay" member
        // separates success from failure.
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
        // When unset, the request carries no X-Original-URI header at all.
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
        // Every subrequest goes to the same path; only the header names what is being judged. -D
        // writes the answer's headers to a file so the access header can be read back.
        const auto a = fetch(server.base_url() + "_auth", extra);
        EXPECT_EQ(a.status, c.status) << c.what;
        // Zip data begins with "PK", so its absence shows that no archive bytes were sent in
        // auth-only mode.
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
    // Each refusal is a 403, whether the query is missing, empty or carries a wrong password.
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
    // Capacity 2, so the trace below shows the order in which pairs are forgotten.
    test_server server(server_options{.root = root(), .remember_logins = 2});
    const std::string login = server.base_url() + "account/testlogin.json?";
    const std::string archive = server.base_url() + "package/archives/closed-2.0.zip?";
    const auto wrong_password = fetch(login + account_query(email, "alice", "kkkkkkkkkk"));
    const auto no_account = fetch(archive);
    // Baselines: a refused login answers 200 with a body lacking "okay", and an archive without an
    // account answers 403. A replay must look exactly like them.
    ASSERT_EQ(wrong_password.status, 200);
    ASSERT_EQ(no_account.status, 403);
    struct step {
        const char* what;
        bool to_archive;
        const char* pass;
        const char* salt;
        bool accepted;
    };
    // With room for two pairs, the set runs: {a}, a refused twice, {a,b}, c evicts a to {b,c}, c
    // refused, a returns and evicts b to {c,a}, b evicts c to {a,b}, so a is still refused. The
    // failed d leaves the set alone, and d then succeeds.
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
        // Accepted answers must differ from the matching baseline, and refused ones must match it
        // in status and body.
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
    // The repository's own account is no longer accepted once --users names another file.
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
        // After each case the server must still serve the index intact.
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
        // The server is stopped before the log is read, and stop must report a clean exit.
        EXPECT_EQ(server.stop(), 0);
    }
    std::string text = read_file(log);
    EXPECT_NE(text.find("GET /account/testlogin.json 200"), std::string::npos) << text;
    EXPECT_NE(text.find("GET /package/archives/closed-2.0.zip 200"), std::string::npos) << text;
    // A "?" anywhere would mean a query was logged; the salts, the word "password" and the start
    // of the user name must not appear either.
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
    // The certificate must be valid for the name localhost as well as for 127.0.0.1.
    auto by_name = fetch("https://localhost:" + std::to_string(server.port()) + "/package/index.json",
                         {"--cacert", certs->ca_cert.string()});
    EXPECT_EQ(by_name.body, index_text());

    // curl exits 60 when the peer's certificate cannot be verified.
    EXPECT_EQ(fetch(server.base_url() + "package/index.json",
                    {"--cacert", stranger->ca_cert.string()}).curl_exit, 60);
    // Without --cacert, curl's default trust store does not know the test CA either.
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
    // Wraps a test on the parsed body; parsing has exceptions off, so a non-JSON body arrives as a
    // discarded value rather than a throw.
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
        // A fresh server for each fault, so no fault carries over into the next case.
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
    // Following the redirect ends at the plain server, which serves the same index.
    EXPECT_EQ(followed.body, index_text());
}

// Fault injection lives only in the test server: the shipped one refuses the
// option and does not mention it.
TEST_F(server_test, only_the_test_server_takes_faults) {
    using testing_support::run_program;
    // A root that does not exist, so that a server taking the option would
    // stop at once rather than serve.
    const std::string missing_root = (root() / "no-such-folder").string();
    const auto shipped =
        run_program({testing_support::server_binary().string(), "--root", missing_root, "--fault", "idle"});
    EXPECT_NE(shipped.exit_code, 0);
    EXPECT_NE(shipped.err.find("--fault"), std::string::npos) << shipped.err;
    EXPECT_EQ(run_program({testing_support::server_binary().string(), "--help"}).out.find("--fault"),
              std::string::npos);

    const auto test_help = run_program({testing_support::test_server_binary().string(), "--help"});
    EXPECT_EQ(test_help.exit_code, 0);
    EXPECT_NE(test_help.out.find("--fault"), std::string::npos) << test_help.out;
    EXPECT_NE(test_help.out.find("--auth-only"), std::string::npos) << test_help.out;
}

TEST_F(server_test, stops_cleanly_on_sigterm_even_with_a_request_held_open) {
    test_server server(server_options{.root = root(), .fault = "idle"});
    std::thread client([&] { fetch(server.base_url() + "package/index.json", {"--max-time", "30"}); });
    // Gives the request time to reach the server and be held open before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // stop works because the server releases held requests before it waits for connection threads.
    EXPECT_EQ(server.stop(), 0);  // -1 would mean it had to be killed
    client.join();
}

// The web server in front routes an account query to an authentication
// instance by the user name exactly as sent, and each instance remembers
// used salts on its own; a query with escapes would meet another instance
// than its plain spelling. The client never encodes its query, so escapes
// are refused outright, and refused attempts do not use up the salt.
TEST_F(server_test, account_queries_spelled_with_escapes_are_refused) {
    const std::string hex = tool_common::md5_hex(tool_common::md5_hex(std::string(email) + password) + "eeeeeeeeee");
    const struct {
        const char* what;
        std::string query;
    } spellings[] = {
        {"user name with an escaped @", "username=ann%40example.com&password=" + hex + "&salt=eeeeeeeeee"},
        {"escaped letter in the user name", "username=%61nn@example.com&password=" + hex + "&salt=eeeeeeeeee"},
        {"escaped parameter name", "user%6eame=ann@example.com&password=" + hex + "&salt=eeeeeeeeee"},
        {"escaped salt", "username=ann@example.com&password=" + hex + "&salt=eeeeeeeee%65"},
        {"escape in an extra parameter", account_query(email, password, "eeeeeeeeee") + "&x=%41"},
    };
    // The same salt as every escaped spelling above. It is accepted afterwards only because none
    // of those refusals was remembered.
    const std::string plain = account_query(email, password, "eeeeeeeeee");
    {
        test_server server(root());
        const std::string login = server.base_url() + "account/testlogin.json?";
        const std::string closed = server.base_url() + "package/archives/closed-2.0.zip?";
        for (const auto& s : spellings) {
            EXPECT_EQ(fetch(login + s.query).body.find("\"okay\""), std::string::npos) << s.what;
            EXPECT_EQ(fetch(closed + s.query).status, 403) << s.what;
        }
        // Succeeding here, after ten refused requests with the same salt, shows that escaped
        // attempts do not use up the salt.
        EXPECT_NE(fetch(login + plain).body.find("\"okay\""), std::string::npos);
    }
    {
        test_server server(server_options{.root = root(), .auth_only = true});
        auto judge = [&](const std::string& query) {
            return fetch(server.base_url() + "_auth",
                         {"-H", "X-Original-URI: /package/archives/closed-2.0.zip?" + query})
                .status;
        };
        for (const auto& s : spellings) EXPECT_EQ(judge(s.query), 403) << s.what;
        // A fresh server in auth-only mode: the escaped spellings are refused, and the plain one
        // is allowed with the salt still unused.
        EXPECT_EQ(judge(plain), 204);
    }
}

// The replay memory is bounded; an account holder who logs in again and
// again must push out only their own oldest logins, or they could flush
// another user's login and then replay that user's captured query.
TEST_F(server_test, one_users_many_logins_do_not_let_another_users_query_be_replayed) {
    const char* other = "bob@example.com";
    scoped_temp_dir tmp;
    testing_support::write_users_file(tmp.path() / "users.json",
                                      {{email, tool_common::md5_hex(std::string(email) + password)},
                                       {other, tool_common::md5_hex(std::string(other) + "builder")}});
    // The whole memory holds four pairs, and the per-user limit stays at its default.
    test_server server(server_options{.root = root(), .users = tmp.path() / "users.json", .remember_logins = 4});
    const std::string archive = server.base_url() + "package/archives/closed-2.0.zip?";
    const std::string captured = account_query(other, "builder", "bobbobbobb");
    ASSERT_EQ(fetch(archive + captured).status, 200);
    // Twelve logins by one user, with salts from "flood0xxxx" to "flood11xxxx", far more than the
    // four pairs remembered in all.
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(fetch(archive + account_query(email, password, "flood" + std::to_string(i) + "xxxx")).status, 200);
    // The other user's captured pair must survive the flood and stay refused.
    EXPECT_EQ(fetch(archive + captured).status, 403);
    // The flooder's own recent logins are still remembered.
    EXPECT_EQ(fetch(archive + account_query(email, password, "flood11xxxx")).status, 403);
}

// Restricted releases are published while the server runs. Whatever way
// the restricted list reaches the server, an archive that it names is never
// handed out without an account, not even for a moment, in either mode.
TEST_F(server_test, a_restricted_release_published_while_the_server_runs_is_never_public) {
    for (const bool auth_only : {false, true}) {
        SCOPED_TRACE(auth_only ? "--auth-only" : "serving files");
        scoped_temp_dir tmp;
        const fs::path repo = tmp.path() / "repo";
        // copy_symlinks keeps the suite's links as links inside the copy, and each run gets its
        // own repository to change.
        fs::copy(root(), repo, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const fs::path list = repo / "restricted.json", archives = repo / "public/package/archives";
        test_server server(server_options{.root = repo, .auth_only = auth_only});
        // True when the file is served to someone without an account.
        auto open_to_all = [&](const std::string& name) {
            const std::string path = "package/archives/" + name;
            const auto a = auth_only ? fetch(server.base_url() + "_auth", {"-H", "X-Original-URI: /" + path + "?"})
                                     : fetch(server.base_url() + path + "?");
            // Any status other than a refusal or a grant fails the test, and true means granted
            // with no account.
            EXPECT_TRUE(a.status == 403 || a.status == (auth_only ? 204 : 200)) << name << ": " << a.status;
            return a.status != 403;
        };
        auto with_account = [&](const std::string& name, const std::string& salt) {
            const std::string path = "package/archives/" + name + "?" + account_query(email, password, salt);
            return (auth_only ? fetch(server.base_url() + "_auth", {"-H", "X-Original-URI: /" + path})
                              : fetch(server.base_url() + path))
                .status;
        };
        // Publishing as an operator would: the list first, then the archive
        // (a real zip, copied), each keeping the build machine's time.
        const auto build_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
        auto publish_archive = [&](const std::string& name) {
            fs::copy_file(archives / "alpha-1.0.zip", archives / name);
            fs::last_write_time(archives / name, build_time);
        };
        auto list_text = [](std::vector<std::string> names, std::size_t pad_to) {
            json paths = json::array();
            for (const auto& n : names) paths.push_back("package/archives/" + n);
            std::string text = paths.dump();
            // Trailing spaces are valid JSON and keep the file size fixed. For example, an 80-byte
            // array gets 320 spaces to reach 400 bytes.
            if (text.size() < pad_to) text += std::string(pad_to - text.size(), ' ');
            return text;
        };
        EXPECT_TRUE(open_to_all("alpha-1.0.zip"));
        EXPECT_FALSE(open_to_all("closed-2.0.zip"));

        // A new list renamed into place (as rsync -a does), then its archive.
        testing_support::write_file(tmp.path() / "list.tmp", list_text({"closed-2.0.zip", "secret-1.0.zip"}, 0));
        fs::last_write_time(tmp.path() / "list.tmp", build_time);
        // rename gives the list a new inode, so the signature changes even though the time is old.
        fs::rename(tmp.path() / "list.tmp", list);
        publish_archive("secret-1.0.zip");
        EXPECT_FALSE(open_to_all("secret-1.0.zip"));
        // A fresh salt for each granted request, so none of them is a replay.
        EXPECT_EQ(with_account("secret-1.0.zip", "ssssssssss"), auth_only ? 204 : 200);

        // The list rewritten in place to the same size and given back its
        // old modification time, so only the new archive tells.
        const std::size_t size = 400;
        testing_support::write_file(list, list_text({"closed-2.0.zip", "secret-1.0.zip"}, size));
        fs::last_write_time(list, build_time);
        EXPECT_FALSE(open_to_all("secret-1.0.zip"));
        EXPECT_TRUE(open_to_all("alpha-1.0.zip"));
        {
            // Opened with in and out, so the file is overwritten without being truncated; the size
            // stays 400, as the assertion checks.
            std::ofstream out(list, std::ios::in | std::ios::out | std::ios::binary);
            out << list_text({"closed-2.0.zip", "secret-1.0.zip", "hidden-1.0.zip"}, size);
        }
        fs::last_write_time(list, build_time);
        ASSERT_EQ(fs::file_size(list), size);
        publish_archive("hidden-1.0.zip");
        // The list was rewritten with nothing but a new archive to show it, and the unknown
        // archive still forces a re-read before it is judged.
        EXPECT_FALSE(open_to_all("hidden-1.0.zip"));

        // A list caught half written: what the server knew stays as it was,
        // and a file it has not seen before needs an account until the list
        // can be read again.
        testing_support::write_file(list, "[\"package/archives/closed-2.0.zip\", \"package/arch");
        publish_archive("gamma-1.0.zip");
        // The new archive is unknown and the list cannot be read, so it needs an account.
        EXPECT_FALSE(open_to_all("gamma-1.0.zip"));
        // Known files keep the old verdicts: the secret archive stays restricted and the alpha
        // archive stays public.
        EXPECT_FALSE(open_to_all("secret-1.0.zip"));
        EXPECT_TRUE(open_to_all("alpha-1.0.zip"));
        testing_support::write_file(list, list_text({"closed-2.0.zip", "secret-1.0.zip", "hidden-1.0.zip"}, 0));
        // Once the list parses again, gamma, which it does not name, becomes public, and hidden
        // stays restricted.
        EXPECT_TRUE(open_to_all("gamma-1.0.zip"));
        EXPECT_FALSE(open_to_all("hidden-1.0.zip"));

        // SIGHUP reads the list again, and the server goes on answering.
        ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
        // The signal is handled on the server's own signal-waiting loop, so the test waits briefly
        // before checking that answers go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(open_to_all("secret-1.0.zip"));
        EXPECT_TRUE(open_to_all("alpha-1.0.zip"));
        EXPECT_EQ(server.stop(), 0);
    }
}

// Connections are limited in number; a client that opens many and sends
// their headers a byte at a time must not take them all. One address gets
// a share well below the total, so others are still answered.
TEST_F(server_test, slow_connections_from_one_address_leave_room_for_other_clients) {
    test_server server(root());
    std::vector<int> slow;
    // 300 connections from a second loopback address, each sending an unfinished header line.
    for (int i = 0; i < 300; ++i) {
        const int fd = connect_from("127.0.0.2", server.port());
        // A connection refused at once also leaves room for other clients.
        if (fd < 0) continue;  // refused at once: just as good for the others
        send_all(fd, "GET /package/index.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
        slow.push_back(fd);
    }
    ASSERT_FALSE(slow.empty());
    for (int i = 0; i < 20; ++i) {
        const auto a = fetch(server.base_url() + "package/index.json", {"--max-time", "10"});
        EXPECT_EQ(a.status, 200) << "refresh " << i;
        EXPECT_EQ(a.body, index_text()) << "refresh " << i;
    }
    for (int fd : slow) ::close(fd);
}

// A request must be complete within a few seconds of its first byte: a
// client that sends a byte now and then, well inside the idle timeout, is
// cut off. The clock starts with the request's first byte, so a connection
// that is merely quiet before its request is answered as ever.
TEST_F(server_test, a_request_dripped_byte_by_byte_is_cut_off_but_a_quiet_connection_is_served) {
    test_server server(root());
    const std::string request = "GET /package/index.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Long enough to outlast any deadline of seconds: about 40 s at this pace.
    const std::string dripped = "GET /package/index.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " +
                                std::string(100, 's') + "\r\n\r\n";
    const auto pace = std::chrono::milliseconds(300);
    const auto quiet = std::chrono::milliseconds(6500);  // longer than the deadline, shorter than the idle timeout
    struct row {
        const char* what;
        std::function<bool(int fd)> cut_off;  // true when the server hung up on the request
        bool expect_cut_off;
    };
    const std::vector<row> rows = {
        {"first request dripped", [&](int fd) { return hangs_up_while_dripping(fd, dripped, pace); }, true},
        {"second request on a kept-alive connection dripped",
         [&](int fd) {
             send_all(fd, request);
             EXPECT_EQ(read_answer(fd).rfind("HTTP/1.1 200 ", 0), 0u);
             return hangs_up_while_dripping(fd, dripped, pace);
         },
         true},
        {"quiet after connecting, then a whole request",
         [&](int fd) {
             std::this_thread::sleep_for(quiet);
             send_all(fd, request);
             return read_answer(fd).rfind("HTTP/1.1 200 ", 0) != 0;
         },
         false},
        {"quiet between two whole requests",
         [&](int fd) {
             send_all(fd, request);
             EXPECT_EQ(read_answer(fd).rfind("HTTP/1.1 200 ", 0), 0u);
             std::this_thread::sleep_for(quiet);
             send_all(fd, request);
             return read_answer(fd).rfind("HTTP/1.1 200 ", 0) != 0;
         },
         false},
    };
    std::vector<std::future<bool>> outcomes;
    for (const auto& r : rows) {
        // The rows run at once, each on its own connection; rows outlives the futures because each
        // one is collected before the test ends.
        outcomes.push_back(std::async(std::launch::async, [&server, &r] {
            const int fd = connect_from("127.0.0.1", server.port());
            if (fd < 0) return false;
            const bool cut = r.cut_off(fd);
            ::close(fd);
            return cut;
        }));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(outcomes[i].get(), rows[i].expect_cut_off) << rows[i].what;
    EXPECT_EQ(fetch(server.base_url() + "package/index.json").body, index_text());
}

TEST_F(server_test, refuses_to_start_on_a_broken_repository) {
    scoped_temp_dir tmp;
    // An object where an array is required.
    testing_support::write_file(tmp.path() / "restricted.json", "{\"not\": \"a list\"}");
    EXPECT_THROW(test_server{tmp.path()}, std::runtime_error);
    // An entry that climbs out of the repository.
    testing_support::write_file(tmp.path() / "restricted.json", "[\"../escape.zip\"]");
    EXPECT_THROW(test_server{tmp.path()}, std::runtime_error);
    testing_support::write_file(tmp.path() / "restricted.json", "[]");
    // An account whose digest is a number rather than a string.
    testing_support::write_file(tmp.path() / "users.json", "{\"a@b.c\": 5}");
    EXPECT_THROW(test_server{tmp.path()}, std::runtime_error);
    // A root that does not exist.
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
        // The whole stderr is compared: one line naming the address, the port and the system's
        // reason.
        EXPECT_EQ(r.err, "cvpm-server: cannot listen on " + c.bind + ":" + std::to_string(c.port) + ": " +
                             c.reason + "\n");
    }
}

}  // namespace

TEST_F(server_test, answers_304_when_the_client_copy_is_current) {
    test_server server(root());
    scoped_temp_dir dir;
    const fs::path head = dir.path() / "head";
    const std::string url = server.base_url() + "package/index.json";
    auto header = [&](const std::string& name) {
        const std::string text = read_file(head);
        // Reads one header's value from the file curl wrote with -D, up to the CR that ends the
        // line; an empty result means the header is absent.
        const auto at = text.find(name + ": ");
        if (at == std::string::npos) return std::string();
        const auto start = at + name.size() + 2;
        return text.substr(start, text.find('\r', start) - start);
    };
    const auto first = fetch(url, {"-D", head.string()});
    ASSERT_EQ(first.status, 200);
    const std::string tag = header("ETag"), modified = header("Last-Modified");
    ASSERT_FALSE(tag.empty());
    ASSERT_FALSE(modified.empty());
    const std::string later = "Fri, 01 Jan 2100 00:00:00 GMT", earlier = "Thu, 01 Jan 1970 00:00:00 GMT";
    const struct {
        const char* what;
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {"the same tag", {"If-None-Match: " + tag}, 304},
        {"the tag among others, weak", {"If-None-Match: \"x\", W/" + tag}, 304},
        {"any tag", {"If-None-Match: *"}, 304},
        {"another tag", {"If-None-Match: \"other\""}, 200},
        {"another tag decides over a later date", {"If-None-Match: \"other\"", "If-Modified-Since: " + later}, 200},
        {"the date it was sent with", {"If-Modified-Since: " + modified}, 304},
        {"an earlier date", {"If-Modified-Since: " + earlier}, 200},
        {"a date that is no date", {"If-Modified-Since: yesterday"}, 200},
    };
    for (const auto& c : cases) {
        std::vector<std::string> extra = {"-D", head.string()};
        for (const auto& h : c.headers) extra.insert(extra.end(), {"-H", h});
        const auto a = fetch(url, extra);
        EXPECT_EQ(a.status, c.status) << c.what;
        // A 304 has an empty body, and every answer carries the same ETag as the first one.
        EXPECT_EQ(a.body, c.status == 200 ? first.body : std::string()) << c.what;
        EXPECT_EQ(header("ETag"), tag) << c.what;
    }
}
