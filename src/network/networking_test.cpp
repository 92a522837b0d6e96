/*
 * Exercises the HTTP(S) transport of networking.h against local test servers and checks both what
 * the calls return and the requests the servers saw. Each fixture test gets one plain and one TLS
 * server with the same routes. It also gets a fresh temporary home and an environment that trusts
 * a CA made once for the suite and keeps the loopback address off any proxy. The tests cover
 * bodies and statuses from get_url, files from get_url_to_tempfile and download_many, the
 * sentences left in last_transfer_error, cancellation and stall bounds. Two standalone tests cover
 * the transfer limits and conditional fetches without the fixture.
 */
#include "network/networking.h"
#include "network/transfer_limits.h"

#include <gtest/gtest.h>

#include <chrono>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "network/test_http_server.h"
#include "testing/temp_env.h"
#include "testing/test_server.h"

namespace {

namespace fs = std::filesystem;
using network_test::local_server;
using testing_support::scoped_env;

// n bytes cycling through 'A'..'Z', so 28 gives the alphabet followed by "AB". Each byte depends
// on its position, so a lost, repeated or reordered piece changes the result. No byte is zero, so
// get_url's cut at the first zero byte never shortens it.
std::string pattern_bytes(std::size_t n) {
    std::string s(n, ' ');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 26);
    return s;
}

// Every entry directly inside dir, not recursive. The tests use it to prove that failed or
// cancelled downloads left nothing behind, or to count the files that were kept.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
    return out;
}

// pki_ signs the TLS server's certificate. other_pki_ is an independent authority the server never
// uses, for the cases where the wrong CA is trusted.
class networking_test : public ::testing::Test {
protected:
    // Built once per suite because making keys and certificates is shared by every test. The
    // temporary folder holding both sets outlives every test and goes in TearDownTestSuite.
    static void SetUpTestSuite() {
        pki_dir_ = std::make_unique<testing_support::scoped_temp_dir>();
        fs::create_directories(pki_dir_->path() / "trusted");
        fs::create_directories(pki_dir_->path() / "other");
        pki_ = network_test::make_test_pki(pki_dir_->path() / "trusted");
        other_pki_ = network_test::make_test_pki(pki_dir_->path() / "other");
    }
    static void TearDownTestSuite() { pki_dir_.reset(); }

    // Routes are added before start, so each server answers every path from its first request.
    networking_test() {
        add_routes(http_);
        add_routes(https_);
        http_.start();
        https_.start();
    }

    // The same answers on every server; redirects point at the servers by scheme.
    void add_routes(local_server& server) {
        auto& r = server.routes();
        r.Get("/plain", [](const auto&, auto& res) { res.set_content("plain body", "text/plain"); });
        r.Get("/missing", [](const auto&, auto& res) {
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        r.Get("/empty", [](const auto&, auto& res) { res.set_content("", "text/plain"); });
        // The path's number is the body length, so one route serves every size the tests need,
        // from 10 bytes to 20 000 000.
        r.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(pattern_bytes(std::stoul(req.matches[1].str())), "application/zip");
        });
        r.Get("/zero", [](const auto&, auto& res) {
            // The explicit length of 7 keeps the zero byte and "def" in the body; a plain C-string
            // literal would end at the zero.
            res.set_content(std::string("abc\0def", 7), "text/plain");
        });
        // Announces 100 bytes, sends 40, then drops the connection.
        r.Get("/cut", [](const auto&, httplib::Response& res) {
            // Only the call at offset 0 writes, and returning false after it ends the answer 60
            // bytes short of the announced 100.
            res.set_content_provider(100, "application/zip",
                                     [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset == 0) sink.write(pattern_bytes(40).data(), 40);
                                         return false;
                                     });
        });
        // Sends 1 of 100 bytes, falls silent for the given seconds, then sends the rest.
        // (One byte only: libcurl averages the speed over a few seconds, and a
        // bigger first piece would keep that average above the limit for a while.)
        r.Get(R"(/pause/(\d+))", [&server](const httplib::Request& req, httplib::Response& res) {
            // The number in the path is the pause in whole seconds, so each test picks a pause on
            // either side of the stall bound it checks.
            const auto pause = std::chrono::seconds(std::stoi(req.matches[1].str()));
            res.set_content_provider(
                100, "application/zip",
                [&server, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    const std::string body = pattern_bytes(100);
                    if (offset != 0) return false;
                    sink.write(body.data(), 1);
                    // When wait_for_stop answers true the other 99 bytes are never sent, so the
                    // answer ends after its first byte.
                    if (network_test::wait_for_stop(server.stopping(), pause)) return false;
                    sink.write(body.data() + 1, 99);
                    return true;
                });
        });
        r.Get("/accept/.*", [](const auto&, auto& res) { res.set_content("seen", "text/plain"); });
        // The redirect target is built when the request arrives, from the member servers, so it
        // carries each server's port as assigned after start.
        r.Get("/to-http", [this](const auto&, auto& res) { res.set_redirect(http_.url("/plain")); });
        r.Get("/to-https", [this](const auto&, auto& res) { res.set_redirect(https_.url("/plain")); });
    }

    // Static inline, so SetUpTestSuite has filled them before any fixture's members are
    // initialised: https_ and cert_file_ read pki_ during construction.
    static inline std::unique_ptr<testing_support::scoped_temp_dir> pki_dir_;
    static inline network_test::test_pki pki_;
    static inline network_test::test_pki other_pki_;

    // Members are initialised in declaration order, so the home and the environment are in place
    // before either server is constructed.
    testing_support::temp_home home_;
    scoped_env no_proxy_{"no_proxy", std::string("127.0.0.1")};
    scoped_env cert_file_{"SSL_CERT_FILE", pki_.ca_cert.string()};
    // Leaves SSL_CERT_FILE as the only variable adding trust, so each test controls trust through
    // that one variable.
    scoped_env ca_bundle_{"CURL_CA_BUNDLE", std::nullopt};
    local_server http_;
    local_server https_{pki_.server_cert, pki_.server_key};
};

// /empty and /cut both report 200 yet give no body: an empty body and an incomplete transfer both
// count as failures once the status has arrived.
TEST_F(networking_test, body_is_given_only_for_a_complete_non_empty_200_answer) {
    struct case_t {
        const char* path;
        std::optional<std::string> body;
        int status;
    };
    const case_t cases[] = {
        {"/missing", std::nullopt, 404},
        {"/empty", std::nullopt, 200},
        // Body sizes at and just past a multiple of the old 64-byte growth step.
        {"/bytes/64", pattern_bytes(64), 200},
        {"/bytes/65", pattern_bytes(65), 200},
        {"/bytes/128", pattern_bytes(128), 200},
        {"/bytes/300000", pattern_bytes(300000), 200},
        // The body is text: it ends at the first zero byte.
        {"/zero", "abc", 200},
        // A connection that drops before the announced length is no answer.
        {"/cut", std::nullopt, 200},
    };
    // Every case runs against both servers, so the TLS path keeps the same body and status rules
    // as plain HTTP.
    for (const auto& c : cases) {
        for (local_server* server : {&http_, &https_}) {
            SCOPED_TRACE(server->url(c.path));
            // Starting at -1 shows that get_url writes the status even when no answer came.
            int status = -1;
            auto body = networking::get_url(server->url(c.path), &status);
            EXPECT_EQ(body, c.body);
            EXPECT_EQ(status, c.status);
        }
    }
}

// Each URL fails before any HTTP answer: empty, unparsable, an unsupported scheme, and a port
// nobody listens on. All of them must report status 0.
TEST_F(networking_test, no_answer_gives_status_zero) {
    const std::string urls[] = {
        "",
        "not a url",
        "ftp://127.0.0.1/file.txt",
        "http://127.0.0.1:" + std::to_string(network_test::unused_port()) + "/plain",
    };
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        int status = -1;
        EXPECT_EQ(networking::get_url(url, &status), std::nullopt);
        EXPECT_EQ(status, 0);
    }
}

// What a failed transfer leaves for the user: the host and port (or the
// proxy) that could not be reached and how, or the status and the address;
// never the query, which may carry the account's digest.
TEST_F(networking_test, a_failure_says_which_host_or_proxy_and_what_went_wrong) {
    // Two closed ports are needed so the proxy cases can tell the server's port from the proxy's
    // in the sentence. One fresh draw is taken when the first two match.
    const std::string closed = std::to_string(network_test::unused_port());
    std::string closed_proxy = std::to_string(network_test::unused_port());
    if (closed_proxy == closed) closed_proxy = std::to_string(network_test::unused_port());
    const std::string http_port = std::to_string(http_.port());
    const std::string https_port = std::to_string(https_.port());
    using env = std::vector<std::pair<const char*, std::optional<std::string>>>;
    struct case_t {
        const char* what;
        std::string url;
        env environment;
        std::string reason;
    };
    // The "?password=secret" queries check that the reported address stops before the query.
    const case_t cases[] = {
        {"nobody listens", "http://127.0.0.1:" + closed + "/plain?password=secret", {},
         "could not connect to 127.0.0.1:" + closed + ": connection refused"},
        {"unknown host", "http://no-such-host.invalid/plain", {}, "could not resolve host no-such-host.invalid"},
        {"proxy down", http_.url("/plain"), {{"no_proxy", std::nullopt}, {"http_proxy", "127.0.0.1:" + closed}},
         "could not connect to proxy 127.0.0.1:" + closed + ": connection refused"},
        {"https proxy down", https_.url("/plain"),
         {{"no_proxy", std::nullopt}, {"HTTPS_PROXY", "http://127.0.0.1:" + closed + "/"}},
         "could not connect to proxy 127.0.0.1:" + closed + ": connection refused"},
        // libcurl ignores HTTP_PROXY in upper case, and no_proxy exempts hosts
        // (with or without a leading dot, in any case): the server is named.
        {"upper-case HTTP_PROXY", "http://127.0.0.1:" + closed + "/plain",
         {{"no_proxy", std::nullopt}, {"HTTP_PROXY", "127.0.0.1:1"}},
         "could not connect to 127.0.0.1:" + closed + ": connection refused"},
        {"host exempted", "http://LocalHost.example:" + closed + "/plain",
         {{"no_proxy", "other.org, .example"}, {"http_proxy", "127.0.0.1:1"}},
         "could not resolve host LocalHost.example"},
        // Whether the proxy was used is libcurl's decision, its no_proxy
        // forms included: an address range exempts the server.
        {"address range exempted", "http://127.0.0.1:" + closed + "/plain",
         {{"no_proxy", "10.0.0.0/8,127.0.0.0/8"}, {"http_proxy", "127.0.0.1:1"}},
         "could not connect to 127.0.0.1:" + closed + ": connection refused"},
        {"address range elsewhere", "http://127.0.0.1:" + closed + "/plain",
         {{"no_proxy", "10.0.0.0/8"}, {"http_proxy", "127.0.0.1:" + closed_proxy}},
         "could not connect to proxy 127.0.0.1:" + closed_proxy + ": connection refused"},
        {"named proxy", "http://127.0.0.1:" + closed + "/plain",
         {{"no_proxy", std::nullopt}, {"http_proxy", "localhost:" + closed_proxy}},
         "could not connect to proxy localhost:" + closed_proxy + ": connection refused"},
        {"untrusted certificate", https_.url("/plain"), {{"SSL_CERT_FILE", other_pki_.ca_cert.string()}},
         "could not verify the certificate of 127.0.0.1:" + https_port +
             ": it is issued by an authority this machine does not trust"},
        {"certificate for another name", "https://localhost:" + https_port + "/plain", {},
         "could not verify the certificate of localhost:" + https_port + ": it is not made out to localhost"},
        {"status", http_.url("/missing?password=secret"), {},
         "the server answered HTTP 404 for http://127.0.0.1:" + http_port + "/missing"},
        {"redirect to plain http", https_.url("/to-http"), {},
         "refused a redirect from https://127.0.0.1:" + https_port + "/to-http to plain http or another protocol"},
        {"not an address", "not a url", {}, "not a web address: not a url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each scoped_env lives until the end of its iteration, so one case's variables are gone
        // before the next case runs.
        std::vector<std::unique_ptr<scoped_env>> scope;
        for (const auto& [name, value] : c.environment) scope.push_back(std::make_unique<scoped_env>(name, value));
        EXPECT_EQ(networking::get_url(c.url), std::nullopt);
        EXPECT_EQ(networking::last_transfer_error(), c.reason);
    }
    // A success clears the reason.
    EXPECT_TRUE(networking::get_url(http_.url("/plain")));
    EXPECT_EQ(networking::last_transfer_error(), "");
}

TEST_F(networking_test, accept_list_follows_the_path_extension_exactly) {
    const std::string json = "application/json, text/javascript";
    const std::string text = "text/*";
    struct case_t {
        const char* target;
        // A reference into the two locals above, which outlive the cases array.
        const std::string& accept;
    };
    const case_t cases[] = {
        {"/accept/index.json", json},
        {"/accept/testlogin.json?username=a@b.org&salt=abc", json},
        {"/accept/a.b.json", json},
        {"/accept/index.JSON", text},
        {"/accept/index.Json", text},
        {"/accept/index.jsonx", text},
        {"/accept/index.json.zip", text},
        {"/accept/dir.json/file", text},
        {"/accept/json", text},
        {"/accept/file.txt", text},
        // The query plays no part.
        {"/accept/list?format=.json", text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Counting before each call lets the test require exactly one new request per fetch and
        // read that request as the last one seen.
        const auto before = http_.request_count();
        ASSERT_EQ(networking::get_url(http_.url(c.target)), "seen");
        const auto seen = http_.requests();
        // The request_count taken before the call lets this check show exactly one new request per
        // fetch.
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().target, c.target);
        EXPECT_EQ(seen.back().headers.count("Accept"), 1u);
        EXPECT_EQ(seen.back().header("Accept"), c.accept);
    }
}

// A static server may send the index as its stored gzip copy. The client asks
// for that only for JSON texts, reads the decoded text, and holds the decoded
// size to the text cap, so a small compressed body cannot unpack into an
// unbounded one.
TEST_F(networking_test, json_texts_are_asked_gzipped_and_capped_by_their_decoded_size) {
    // "-n" leaves the name and time out of the gzip output, so the compressed bytes depend only on
    // the text. The text is staged in a file under the home.
    const auto gzip = [&](const std::string& text) {
        const fs::path plain = home_.root() / "plain";
        testing_support::write_file(plain, text);
        return testing_support::run_program({"gzip", "-n", "-c", plain.string()}).out;
    };
    const std::string index = R"([{"name":"vecmath","_id":1}])";
    const std::string index_gz = gzip(index);
    // A megabyte of spaces in brackets compresses to under 64 KiB, as asserted, yet decodes to
    // more than the 64 KiB text cap set below.
    const std::string bomb_gz = gzip("[" + std::string(1 << 20, ' ') + "]");
    ASSERT_FALSE(index_gz.empty());
    ASSERT_LT(bomb_gz.size(), 64u << 10);

    local_server server;
    // Sent compressed only to a client that asks, as nginx's gzip_static does.
    // (octet-stream, so that the test server never compresses on its own.)
    const auto stored = [](const std::string& plain_body, const std::string& gz) {
        // The compressed copy goes only to a request whose Accept-Encoding mentions gzip; anything
        // else gets the plain body.
        return [plain_body, gz](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Accept-Encoding").find("gzip") == std::string::npos) {
                res.set_content(plain_body, "application/octet-stream");
                return;
            }
            res.set_header("Content-Encoding", "gzip");
            res.set_content(gz, "application/octet-stream");
        };
    };
    server.routes().Get("/package/index.json", stored(index, index_gz));
    server.routes().Get("/bomb.json", stored("[]", bomb_gz));
    server.routes().Get("/archive.zip", [](const auto&, auto& res) { res.set_content("PK", "application/zip"); });
    server.start();

    EXPECT_EQ(networking::get_url(server.url("/package/index.json")), index);
    // The archive is fetched too, so the second request seen shows that downloads to a file carry
    // no Accept-Encoding.
    ASSERT_TRUE(networking::get_url_to_tempfile(server.url("/archive.zip")).has_value());
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Accept-Encoding"), "gzip");
    EXPECT_EQ(seen[1].headers.count("Accept-Encoding"), 0u);  // archives as they are

    // Under a 64 KiB cap the bomb fails although fewer than 64 KiB of compressed bytes arrive: the
    // cap counts decoded bytes. The small index still passes under the same cap.
    networking::scoped_transfer_limits small({.max_text_bytes = 64 << 10});
    EXPECT_EQ(networking::get_url(server.url("/bomb.json")), std::nullopt);
    EXPECT_EQ(networking::get_url(server.url("/package/index.json")), index);
    // Removes the archive's temporary file so it cannot leak into a later test's checks of the
    // temporary folder.
    for (const auto& f : files_in(home_.tmp())) fs::remove(f);
}

// Both a text fetch and a download to a file are made on each server, so every kind of request is
// checked for the identifying and cache-bypass headers.
TEST_F(networking_test, every_request_names_the_client_and_bypasses_caches) {
    for (local_server* server : {&http_, &https_}) {
        SCOPED_TRACE(server->url("/plain"));
        ASSERT_EQ(networking::get_url(server->url("/plain")), "plain body");
        ASSERT_EQ(networking::get_url_to_tempfile(server->url("/plain")).has_value(), true);
        const auto seen = server->requests();
        ASSERT_EQ(seen.size(), 2u);
        for (const auto& req : seen) {
            EXPECT_EQ(req.header("User-Agent"), "Corvane Package Manager / Fortran");
            EXPECT_EQ(req.header("Cache-Control"), "no-cache");
            EXPECT_EQ(req.header("Pragma"), "no-cache");
        }
    }
    // Removes the downloaded files from the temporary folder.
    for (const auto& f : files_in(home_.tmp())) fs::remove(f);
}

// Both entry points trim trailing blanks before sending; the requested targets prove the blanks
// never reach the server.
TEST_F(networking_test, trailing_blanks_of_the_url_are_not_sent) {
    ASSERT_EQ(networking::get_url(http_.url("/plain") + "   "), "plain body");
    auto path = networking::get_url_to_tempfile(http_.url("/bytes/64") + "  ");
    ASSERT_TRUE(path);
    EXPECT_EQ(testing_support::read_file(*path), pattern_bytes(64));
    const auto seen = http_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/plain");
    EXPECT_EQ(seen[1].target, "/bytes/64");
}

// Both servers run on the same host, so only a port taken from the URL can route each request to
// the server that answers it.
TEST_F(networking_test, explicit_port_is_the_one_used) {
    // Two plain servers with different answers: only the port tells them apart.
    local_server other;
    other.routes().Get("/plain", [](const auto&, auto& res) { res.set_content("other", "text/plain"); });
    other.start();
    EXPECT_EQ(networking::get_url(other.url("/plain")), "other");
    EXPECT_EQ(networking::get_url(http_.url("/plain")), "plain body");
    EXPECT_EQ(other.request_count(), 1u);
    EXPECT_EQ(http_.request_count(), 1u);
}

// SSL_CERT_FILE is cleared inside each iteration, so in the CURL_CA_BUNDLE pass that variable
// alone makes the test CA trusted. Each iteration's scoped_env restores the variable when the pass
// ends.
TEST_F(networking_test, either_ca_bundle_variable_adds_trust) {
    for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
        SCOPED_TRACE(name);
        scoped_env clear_file("SSL_CERT_FILE", std::nullopt);
        scoped_env trust(name, pki_.ca_cert.string());
        EXPECT_EQ(networking::get_url(https_.url("/plain")), "plain body");
    }
}

// Neither a different authority nor the system store alone accepts the test certificate.
TEST_F(networking_test, server_certificate_from_an_untrusted_ca_is_refused) {
    struct case_t {
        const char* what;
        std::optional<std::string> ca_file;
    };
    const case_t cases[] = {
        {"another CA trusted", other_pki_.ca_cert.string()},
        {"system CAs only", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scoped_env trust("SSL_CERT_FILE", c.ca_file);
        int status = -1;
        EXPECT_EQ(networking::get_url(https_.url("/plain"), &status), std::nullopt);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(networking::get_url_to_tempfile(https_.url("/bytes/64")), std::nullopt);
    }
    // The temporary folder stays empty, so a refused download left no file.
    EXPECT_TRUE(files_in(home_.tmp()).empty());
    // A request count of 0 shows the refusal happens during the handshake, before any request
    // reaches a route.
    EXPECT_EQ(https_.request_count(), 0u);
}

// Only https to http is refused; http to https, and redirects within one scheme, are followed for
// both text fetches and downloads.
TEST_F(networking_test, redirects_are_followed_but_never_from_https_to_http) {
    struct case_t {
        local_server* from;
        const char* path;
        bool followed;
    };
    const case_t cases[] = {
        {&http_, "/to-http", true},
        {&http_, "/to-https", true},
        {&https_, "/to-https", true},
        {&https_, "/to-http", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from->url(c.path));
        // In the refused case the plain server's count must not grow, proving the redirect target
        // was never contacted rather than contacted and discarded.
        const auto http_before = http_.request_count();
        auto body = networking::get_url(c.from->url(c.path));
        auto file = networking::get_url_to_tempfile(c.from->url(c.path));
        if (c.followed) {
            EXPECT_EQ(body, "plain body");
            ASSERT_TRUE(file);
            // Followed downloads are removed at once so the final emptiness check covers only
            // refused ones.
            fs::remove(*file);
        } else {
            EXPECT_EQ(body, std::nullopt);
            EXPECT_EQ(file, std::nullopt);
            // The plain-HTTP server was never asked.
            EXPECT_EQ(http_.request_count(), http_before);
        }
    }
    EXPECT_TRUE(files_in(home_.tmp()).empty());
}

// The header promises $TMPDIR, so this expects home_.tmp() to be that folder. The reports'
// received counts must never decrease, and the last report must carry the full size and the
// announced length.
TEST_F(networking_test, download_lands_in_a_new_cvpm_file_in_tmpdir) {
    constexpr std::size_t size = 1'000'000;
    std::vector<networking::download_progress> reports;
    auto observer = [&](const networking::download_progress& p) {
        reports.push_back(p);
        return true;
    };
    auto path = networking::get_url_to_tempfile(https_.url("/bytes/" + std::to_string(size)), observer);
    ASSERT_TRUE(path);
    const fs::path file(*path);
    EXPECT_EQ(file.parent_path(), home_.tmp());
    EXPECT_EQ(file.filename().string().rfind("cvpm_", 0), 0u);
    EXPECT_EQ(testing_support::read_file(file), pattern_bytes(size));

    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().received, size);
    EXPECT_EQ(reports.back().expected, size);
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_LE(reports[i - 1].received, reports[i].received);

    // A second download never reuses the first one's file.
    auto second = networking::get_url_to_tempfile(https_.url("/bytes/10"));
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *path);
    EXPECT_EQ(testing_support::read_file(file), pattern_bytes(size));
    fs::remove(file);
    fs::remove(*second);
}

// Downloads side by side: each lands whole in a new file of its own in its
// folder, an empty answer too. A folder where no file can be made fails only
// the downloads meant for it, as this machine's failure and not the server's.
TEST_F(networking_test, downloads_side_by_side_land_each_in_a_file_of_its_own) {
    const fs::path folder = home_.root() / "dl";
    fs::create_directories(folder);
    // download_request requires a folder ending in "/". nowhere is never created, so no file can
    // be made there.
    const std::string into = folder.string() + "/";
    const std::string nowhere = (home_.root() / "no-such-folder").string() + "/";
    const std::vector<networking::download_request> requests = {{http_.url("/bytes/300000"), into},
                                                                {http_.url("/empty"), into},
                                                                {http_.url("/bytes/64"), nowhere},
                                                                {http_.url("/missing"), into},
                                                                {http_.url("/bytes/10"), into}};
    std::map<std::size_t, networking::download_outcome> outcomes;
    // Five requests with at most two in flight. done arrives in finish order, so outcomes are
    // stored by index.
    networking::download_many(requests, 2, {}, [&](std::size_t k, networking::download_outcome o) {
        outcomes[k] = std::move(o);
        return true;
    });
    ASSERT_EQ(outcomes.size(), requests.size());
    // The empty answer lands too: outcome_of makes the file itself when a complete transfer
    // brought no bytes.
    const std::pair<std::size_t, std::string> landed[] = {{0, pattern_bytes(300000)}, {1, ""}, {4, pattern_bytes(10)}};
    std::set<std::string> paths;
    for (const auto& [k, body] : landed) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(outcomes[k].file) << outcomes[k].error;
        EXPECT_EQ(fs::path(outcomes[k].file->path).parent_path(), folder);
        EXPECT_EQ(testing_support::read_file(outcomes[k].file->path), body);
        paths.insert(outcomes[k].file->path);
    }
    EXPECT_EQ(paths.size(), 3u);
    EXPECT_FALSE(outcomes[2].file);
    // The folder failure is reported with its folder and marked local, since the file could not be
    // made while the transfer stayed under the byte cap.
    EXPECT_EQ(outcomes[2].error, "cannot create a file in " + nowhere);
    EXPECT_TRUE(outcomes[2].facts.local);
    EXPECT_FALSE(outcomes[3].file);
    // The 404 is the server's refusal: its status is kept and it is not local.
    EXPECT_EQ(outcomes[3].facts.http_status, 404);
    EXPECT_FALSE(outcomes[3].facts.local);
    // Nothing but the three files: no trace of the failures.
    EXPECT_EQ(files_in(folder).size(), 3u);
}

TEST_F(networking_test, failed_download_leaves_no_file) {
    using observer = networking::progress_observer;
    struct case_t {
        const char* path;
        observer progress;
    };
    // The cases fail for different reasons: a refusal, a cut answer, an observer that refuses at
    // once, one that throws, and one that cancels after data has arrived. The throwing observer's
    // exception must not escape get_url_to_tempfile.
    const case_t cases[] = {
        {"/missing", {}},
        {"/cut", {}},
        {"/bytes/64", [](const auto&) { return false; }},
        {"/bytes/64", [](const auto&) -> bool { throw std::runtime_error("observer failed"); }},
        // Cancelled in the middle: a completed file would show the cancel was ignored.
        {"/bytes/20000000", [](const networking::download_progress& p) { return p.received == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto path = networking::get_url_to_tempfile(http_.url(c.path), c.progress);
        EXPECT_EQ(path, std::nullopt);
        EXPECT_TRUE(files_in(home_.tmp()).empty());
    }
}

TEST_F(networking_test, cancelling_observer_is_not_called_again) {
    // Once it has said stop, the transfer ends: no more reports arrive.
    int calls_after_cancel = 0;
    bool cancelled = false;
    // The first report with bytes sets cancelled and answers false. Any call after that is
    // counted, and the count must stay 0.
    auto observer = [&](const networking::download_progress& p) {
        if (cancelled) ++calls_after_cancel;
        cancelled = cancelled || p.received > 0;
        return !cancelled;
    };
    EXPECT_EQ(networking::get_url_to_tempfile(http_.url("/bytes/20000000"), observer), std::nullopt);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(calls_after_cancel, 0);
    EXPECT_TRUE(files_in(home_.tmp()).empty());
}

TEST_F(networking_test, an_observer_can_stop_a_transfer_while_the_server_sends_nothing) {
    // After its first byte the answer falls silent for eight seconds; the
    // observer is still asked meanwhile, and says stop after a second and a half.
    const auto started = std::chrono::steady_clock::now();
    const auto body = networking::get_url(http_.url("/pause/8"), nullptr, [&](const networking::download_progress&) {
        return std::chrono::steady_clock::now() - started < std::chrono::milliseconds(1500);
    });
    EXPECT_EQ(body, std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(networking_test, stalled_transfer_is_abandoned) {
    // Without a stall bound of a few seconds this answer completes after its pause.
    networking::scoped_transfer_limits short_bounds({.connect_ms = 2000, .stall_seconds = 1});
    int status = -1;
    EXPECT_EQ(networking::get_url(http_.url("/pause/8"), &status), std::nullopt);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(networking::get_url_to_tempfile(http_.url("/pause/8")), std::nullopt);
    // The temporary folder stays empty, so the stalled download left no file.
    EXPECT_TRUE(files_in(home_.tmp()).empty());
}

// A 2 s pause is far inside the default stall bound, so the whole 100-byte body arrives.
TEST_F(networking_test, short_pause_is_within_the_default_stall_bound) {
    EXPECT_EQ(networking::get_url(http_.url("/pause/2")), pattern_bytes(100));
}

}  // namespace

TEST(transfer_limits, tests_may_lower_the_bounds_but_never_raise_them) {
    // Two fields give the connect time in milliseconds and the stall seconds; a third gives a byte
    // cap, expected in both cap fields of the struct. One field, a non-number, a negative value or
    // a zero cap is rejected.
    struct case_t {
        const char* text;
        std::optional<networking::transfer_limits> parsed;
    } cases[] = {
        {"1000,2", networking::transfer_limits{.connect_ms = 1000, .stall_seconds = 2}},
        {"1000,2,4096", networking::transfer_limits{1000, 2, 4096, 4096}},
        {"1000", std::nullopt},
        {"1000,x", std::nullopt},
        {"-5,2", std::nullopt},
        {"1000,2,0", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = networking::parse_transfer_limits(c.text);
        ASSERT_EQ(got.has_value(), c.parsed.has_value()) << c.text;
        if (!got) continue;
        EXPECT_EQ(got->connect_ms, c.parsed->connect_ms) << c.text;
        EXPECT_EQ(got->stall_seconds, c.parsed->stall_seconds) << c.text;
        EXPECT_EQ(got->max_archive_bytes, c.parsed->max_archive_bytes) << c.text;
    }
    // Default-constructed, so it holds the standard bounds the scoped values are compared with.
    const networking::transfer_limits standard;
    {
        // Only the lower of each standard and asked bound takes effect: the huge connect time and
        // text cap keep their standard values, while 5 stall seconds is lower and is used.
        networking::scoped_transfer_limits higher({.connect_ms = 10'000'000, .stall_seconds = 5,
                                                   .max_text_bytes = ~std::uint64_t{0}});
        const auto now = networking::current_transfer_limits();
        EXPECT_EQ(now.connect_ms, standard.connect_ms);
        EXPECT_EQ(now.stall_seconds, 5);
        EXPECT_EQ(now.max_text_bytes, standard.max_text_bytes);
    }
    // Leaving the scope restores the standard stall bound.
    EXPECT_EQ(networking::current_transfer_limits().stall_seconds, standard.stall_seconds);
}

// A conditional fetch against servers that honour the validators, ignore
// them, or answer 304 unasked; and validators that must never be sent.
TEST(conditional_fetch, asks_only_with_sendable_validators_and_trusts_only_an_asked_304) {
    // Not a fixture test, so it makes its own home and keeps the loopback address off any proxy.
    testing_support::temp_home home;
    scoped_env no_proxy("no_proxy", std::string("127.0.0.1"));
    local_server server;
    const std::string tag = "\"v1\"", date = "Sun, 13 Dec 2026 10:00:00 GMT";
    auto validators = [&](httplib::Response& res) {
        res.set_header("ETag", tag);
        res.set_header("Last-Modified", date);
    };
    server.routes().Get("/honours.json", [&](const httplib::Request& req, httplib::Response& res) {
        validators(res);
        // The server answers 304 only to an exact If-None-Match; any other request gets the body.
        if (req.get_header_value("If-None-Match") == tag) res.status = 304;
        else res.set_content("[1]", "application/json");
    });
    server.routes().Get("/ignores.json", [&](const httplib::Request&, httplib::Response& res) {
        validators(res);
        res.set_content("[2]", "application/json");
    });
    // A 304 that comes with no validators sent may not stand in for a copy that was never named,
    // so it gives neither a body nor unchanged.
    server.routes().Get("/always304.json", [&](const httplib::Request&, httplib::Response& res) {
        validators(res);
        res.status = 304;
    });
    server.start();
    // current matches what every route sends, so any successful answer, 200 or 304, must report
    // exactly these validators.
    const networking::body_validators current{tag, date}, none{};

    const struct {
        const char* what;
        const char* path;
        networking::body_validators known;
        bool unchanged;
        std::optional<std::string> body;
        std::string sent_tag, sent_date;  // the request's If-None-Match, If-Modified-Since
    } rows[] = {
        {"first fetch: nothing to ask with", "/honours.json", none, false, "[1]", "", ""},
        {"the copy is current", "/honours.json", current, true, std::nullopt, tag, date},
        {"a copy the server no longer has", "/honours.json", {"\"v0\"", ""}, false, "[1]", "\"v0\"", ""},
        {"a server that ignores the question", "/ignores.json", current, false, "[2]", tag, date},
        {"a 304 nobody asked for is no answer", "/always304.json", none, false, std::nullopt, "", ""},
        {"a value that would end the header line is not sent", "/honours.json",
         {tag + "\r\nX-Injected: 1", "x\ny"}, false, "[1]", "", ""},
    };
    for (const auto& r : rows) {
        const std::size_t before = server.request_count();
        const auto answer = networking::get_url_if_changed(server.url(r.path), r.known);
        EXPECT_EQ(answer.unchanged, r.unchanged) << r.what;
        EXPECT_EQ(answer.body, r.body) << r.what;
        // Validators are compared only when the fetch worked; a failed answer's validators carry
        // no promise.
        if (r.unchanged || r.body) {
            EXPECT_EQ(answer.validators, current) << r.what;
        }
        ASSERT_EQ(server.request_count(), before + 1) << r.what;
        const auto seen = server.requests().back();
        EXPECT_EQ(seen.header("If-None-Match"), r.sent_tag) << r.what;
        EXPECT_EQ(seen.header("If-Modified-Since"), r.sent_date) << r.what;
        // Any validator holding a line break must be dropped whole, never sent, so no injected
        // header can appear.
        EXPECT_EQ(seen.header("X-Injected"), "") << r.what;
    }
}
