// Where a repository's files come from: folders, and mirrors that stand in
// for a server that cannot answer.
#include "network/repository_sources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "config/config.h"
#include "network/networking.h"
#include "network/server_requests.h"
#include "network/test_http_server.h"
#include "testing/temp_env.h"

namespace {

namespace fs = std::filesystem;
using network_test::local_server;
using testing_support::read_file;
using testing_support::scoped_env;
using testing_support::write_file;

// The two servers have identical routes, and each answers with its own name. Members are built in
// declaration order, so observer_ is installed after the servers exist and removed before they go.
class sources_test : public ::testing::Test {
protected:
    testing_support::temp_home home_;
    // Requests to the local servers bypass any proxy set in the environment.
    scoped_env no_proxy_{"no_proxy", std::string("127.0.0.1")};
    local_server server_;  // the settings' server, when it is up
    local_server mirror_;
    std::vector<networking::mirror_notice> notices_;
    std::mutex notices_lock_;
    // The observer may run on a download thread, so notices_ is filled under notices_lock_.
    networking::scoped_mirror_observer observer_{[this](const networking::mirror_notice& n) {
        std::lock_guard lock(notices_lock_);
        notices_.push_back(n);
    }};

    sources_test() {
        for (local_server* s : {&server_, &mirror_}) {
            const std::string who = s == &server_ ? "server" : "mirror";
            // Bodies such as "server" and "mirror zip" let a case tell which source answered.
            s->routes().Get("/package/index.json", [who](const auto&, auto& res) { res.set_content(who, "text/plain"); });
            s->routes().Get("/a.zip", [who](const auto&, auto& res) { res.set_content(who + " zip", "application/zip"); });
            s->routes().Get("/account/testlogin.json", [who](const auto&, auto& res) { res.set_content(who, "text/plain"); });
            // A mirror configured as mirror_.url("/refuse/") therefore refuses every file with
            // 403.
            s->routes().Get("/refuse/.*", [](const auto&, auto& res) { res.status = 403; });
            // The status in the path becomes the reply status, so a case can pick a 4xx or a 5xx
            // from either server.
            s->routes().Get(R"(/status/(\d+))", [who](const httplib::Request& req, httplib::Response& res) {
                res.status = std::stoi(req.matches[1].str());
                res.set_content(who, "text/plain");
            });
        }
        server_.start();
        mirror_.start();
        config::load_config();
    }

    // Each call replaces both settings, so no case inherits the previous case's server or mirrors.
    void use(const std::string& server, const std::vector<std::string>& mirrors) {
        ASSERT_TRUE(config::set_base_url(server));
        ASSERT_TRUE(config::set_mirrors(mirrors));
    }
    // Nothing listens on this port, so connecting fails with no HTTP status, which
    // worth_another_source treats as a reason to try the next source.
    std::string down() const { return "http://127.0.0.1:" + std::to_string(network_test::unused_port()) + "/"; }
};

// A case passes when having no reason matches safe. "package/archives/" fails on its empty final
// step.
TEST(repository_paths, only_plain_relative_paths_name_a_file_of_the_repository) {
    const struct {
        const char* path;
        bool safe;
    } cases[] = {
        {"package/archives/a-1.0.zip", true}, {"a.zip", true},
        {"", false}, {"/etc/passwd", false}, {"../a.zip", false}, {"package/../../a.zip", false},
        {"package/./a.zip", false}, {"package//a.zip", false}, {"package\\..\\a.zip", false},
        // Readers decode escapes and cut queries: these would name other files.
        {"%2e%2e/a.zip", false}, {"a.zip?x=1", false}, {"a.zip#top", false}, {"a\nb.zip", false},
        {"package/archives/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // An empty optional means the path was accepted, and that must agree with the case's
        // expectation.
        EXPECT_EQ(!networking::unsafe_repository_path(c.path).has_value(), c.safe);
    }
}

TEST_F(sources_test, a_folder_is_read_as_the_server_but_no_server_can_redirect_into_files) {
    const fs::path repo = home_.root() / "repo";
    write_file(repo / "package" / "index.json", "[]");
    write_file(home_.root() / "secret.txt", "secret");
    // linked.zip sits inside the folder but points outside it, which only the realpath comparison
    // in leaves_folder can see.
    fs::create_symlink(home_.root() / "secret.txt", repo / "package" / "linked.zip");
    use("file://" + repo.string() + "/", {});
    EXPECT_EQ(networking::get_url("file://" + repo.string() + "/package/index.json"), "[]");
    // A link that leads out of the folder is refused before anything is read.
    EXPECT_EQ(networking::get_url_to_tempfile("file://" + repo.string() + "/package/linked.zip"), std::nullopt);
    EXPECT_NE(networking::last_transfer_error().find("leads outside the repository folder"), std::string::npos)
        << networking::last_transfer_error();
    // The ".." steps climb from repo to the home root, so reading secret.txt this way must fail.
    EXPECT_EQ(networking::get_url("file://" + repo.string() + "/package/../../secret.txt"), std::nullopt);
    // No account query goes to a folder.
    ASSERT_TRUE(config::set_base_url("file://" + repo.string() + "/"));
    config::set_auth("me@example.com", "pw");
    EXPECT_EQ(server_requests::auth_query_string(), "");

    // An http server that redirects to this machine's files is not followed there.
    server_.routes().Get("/to-file", [&](const auto&, auto& res) {
        res.set_redirect("file://" + (home_.root() / "secret.txt").string());
    });
    use(server_.url("/"), {});
    EXPECT_EQ(networking::get_url(server_.url("/to-file")), std::nullopt);
    EXPECT_EQ(networking::get_url_to_tempfile(server_.url("/to-file")), std::nullopt);
}

// Each case uses two mirrors, the first one down, so a fallback passes through a failed mirror
// before reaching mirror_.
TEST_F(sources_test, mirrors_answer_only_when_the_server_cannot_and_never_see_the_account) {
    const struct {
        const char* what;
        bool server_up;
        std::string path;  // below the base URL
        std::optional<std::string> body;
        bool mirror_asked;
    } cases[] = {
        {"server answers", true, "package/index.json", "server", false},
        {"server down", false, "package/index.json", "mirror", true},
        {"server fails with 503", true, "status/503", std::nullopt, true},
        // A refusal is the server's answer: no mirror stands in for it.
        {"server says 404", true, "status/404", std::nullopt, false},
        {"server says 403", true, "status/403", std::nullopt, false},
        // The login test carries the account: the server's alone.
        {"login test, server down", false, "account/testlogin.json?username=me&password=x&salt=abc", std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = c.server_up ? server_.url("/") : down();
        use(base, {down(), mirror_.url("/")});
        // Comparing request counts shows whether anything reached mirror_, whatever it answered.
        const auto before = mirror_.request_count();
        // In the 503 case mirror_ is asked, but its /status/503 route also answers 503, so no body
        // comes back.
        EXPECT_EQ(networking::get_url(base + c.path), c.body);
        EXPECT_EQ(mirror_.request_count() > before, c.mirror_asked);
    }

    // An archive with the account query: the mirror gets the path alone, and
    // the notice says which mirror answered and why.
    use(down(), {mirror_.url("/")});
    // Earlier cases also produced notices, so the list is cleared before the archive is fetched.
    notices_.clear();
    const auto file = networking::get_url_to_tempfile(config::current().base_url.value() +
                                                      "a.zip?username=me&password=digest&salt=abcdefghij");
    ASSERT_TRUE(file);
    EXPECT_EQ(read_file(*file), "mirror zip");
    fs::remove(*file);
    // The mirror saw the path alone: the account query went to no one but the server.
    EXPECT_EQ(mirror_.requests().back().target, "/a.zip");
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0].path, "a.zip");
    EXPECT_EQ(notices_[0].mirror, mirror_.url("/"));
    // server_failure carries the down server's connection error.
    EXPECT_NE(notices_[0].server_failure.find("connection refused"), std::string::npos) << notices_[0].server_failure;

    // Every source failed: each one's reason, and what a refusing mirror means.
    use(down(), {mirror_.url("/refuse/")});
    // The only mirror turns "x" into a request under /refuse/ and refuses it with 403.
    EXPECT_EQ(networking::get_url(config::current().base_url.value() + "x"), std::nullopt);
    const std::string why = networking::last_transfer_error();
    // The server's reason comes first, then each mirror's, joined as all_sources_failed builds
    // them.
    EXPECT_NE(why.find("connection refused; mirror " + mirror_.url("/refuse/") + ": the server answered HTTP 403"),
              std::string::npos)
        << why;
    EXPECT_NE(why.find("mirrors serve public archives only"), std::string::npos) << why;
}

TEST_F(sources_test, downloads_of_a_closure_fall_over_one_by_one) {
    // Both the server and the first mirror are down, so every request falls through to mirror_.
    use(down(), {down(), mirror_.url("/")});
    const std::string base = config::current().base_url.value();
    const fs::path folder = home_.root() / "dl";
    fs::create_directories(folder);
    std::vector<networking::download_request> requests = {{base + "a.zip?username=u", folder.string() + "/"},
                                                          {base + "status/404", folder.string() + "/"}};
    std::map<std::size_t, networking::download_outcome> outcomes;
    // Outcomes are collected by request index.
    networking::download_many(requests, 4, {}, [&](std::size_t k, networking::download_outcome o) {
        outcomes[k] = std::move(o);
        return true;
    });
    ASSERT_EQ(outcomes.size(), 2u);
    ASSERT_TRUE(outcomes[0].file);
    EXPECT_EQ(read_file(outcomes[0].file->path), "mirror zip");
    EXPECT_FALSE(outcomes[1].file);
    // Each source's reason, the server's first.
    EXPECT_NE(outcomes[1].error.find("connection refused; mirror"), std::string::npos) << outcomes[1].error;
    EXPECT_NE(outcomes[1].error.find("HTTP 404"), std::string::npos) << outcomes[1].error;
    // Only the archive produced a notice, because a 404 from mirror_ is a failure and not an
    // answer.
    EXPECT_EQ(notices_.size(), 1u);
}

}  // namespace
