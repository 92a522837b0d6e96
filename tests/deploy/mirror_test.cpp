// Mirrors made with cvpm-repo mirror: from a repository behind nginx, served
// by nginx with deploy/nginx.conf in their turn, read as a folder, standing
// in for a server that is down, and brought up to date in place.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/trust.h"
#include "network/networking.h"
#include "operations/operations.h"
#include "packages/local_database.h"
#include "testing/nginx_server.h"
#include "testing/operations_fixture.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr const char* email = "dev@example.com";
constexpr const char* password = "right";

class mirror_deploy : public operations_fixture {
protected:
    fs::path mirror_dir() const { return home.root() / "mirror"; }

    void SetUp() override {
        repo.add({.id = 1, .name = "vecmath", .depends = std::vector<int>{2}, .files = {{"vecmath/v.f90", "v"}}});
        repo.add({.id = 2, .name = "vecbase", .files = {{"vecbase/b.f90", "b"}}});
        repo.add({.id = 3, .name = "closed", .restricted = true, .files = {{"closed/c.f90", "c"}}});
        repo.add({.id = 4, .name = "other", .files = {{"other/o.f90", "o"}}});
        ASSERT_TRUE(repo.build());
        write_users_file(repo.repo_dir() / "users.json", {{email, config::calc_md5(std::string(email) + password)}});
        config::load_config();
        networking::init_network();
    }

    // cvpm-repo mirror URL OUT [NAMES...], with the account on standard input when asked.
    program_result mirror(const std::string& url, std::vector<std::string> names = {}, bool with_account = false) {
        std::string command = "'" + repo_binary().string() + "' mirror '" + url + "' '" + mirror_dir().string() + "'";
        for (const auto& n : names) command += " " + n;
        if (with_account) command = "printf '%s\\n%s\\n' '" + std::string(email) + "' '" + password + "' | " + command +
                                    " --account-stdin";
        return run_program({"sh", "-c", command});
    }

    // Every file of the mirror folder with its bytes.
    std::map<std::string, std::string> mirror_files() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(mirror_dir()))
            if (e.is_regular_file()) out[fs::relative(e.path(), mirror_dir()).string()] = read_file(e.path());
        return out;
    }
    std::string rel(int id) const { return fs::relative(repo.archive_path(id), repo.published_dir()).string(); }
    std::vector<int> installed() const {
        std::vector<int> ids;
        for (auto& e : local_database::load_installed()) ids.push_back(e.id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST_F(mirror_deploy, AMirrorOfAnNginxRepositoryIsServedByNginxAndReadAsAFolder) {
    const auto nginx_program = find_nginx();
    if (!nginx_program) GTEST_SKIP() << "nginx is not installed (Debian: nginx-light)";
    test_server auth({.root = repo.repo_dir(), .auth_only = true});
    nginx_server source(*nginx_program, home.root() / "nginx-source", repo.published_dir(), auth.port());

    const auto made = mirror(source.base_url(), {}, /*with_account=*/true);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // The publisher's index byte for byte; the restricted archive fetched with
    // the account and listed, so the mirror's own guard keeps it.
    EXPECT_EQ(read_file(mirror_dir() / "public" / "package" / "index.json"),
              read_file(repo.published_dir() / "package" / "index.json"));
    EXPECT_EQ(read_file(mirror_dir() / "public" / rel(3)), read_file(repo.archive_path(3)));
    EXPECT_EQ(nlohmann::json::parse(read_file(mirror_dir() / "restricted.json")), nlohmann::json::array({rel(3)}));

    // The mirror behind nginx, as deploy/nginx.conf has it.
    test_server mirror_auth({.root = mirror_dir(), .auth_only = true});
    nginx_server served(*nginx_program, home.root() / "nginx-mirror", mirror_dir() / "public", mirror_auth.port());
    const auto leak = run_program({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", served.base_url() + rel(3)});
    EXPECT_EQ(leak.out, "403");

    // Installed from over nginx ...
    config::set_base_url(served.base_url());
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
    ASSERT_EQ(run(operations::op_install, "vecmath").lines.back().second, "Operation 'INSTALL' Successful!");
    EXPECT_EQ(installed(), (std::vector<int>{1, 2}));

    // ... and as a folder, with no server at all.
    config::set_base_url("file://" + (mirror_dir() / "public").string() + "/");
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
    ASSERT_EQ(run(operations::op_install, "other").lines.back().second, "Operation 'INSTALL' Successful!");
    EXPECT_EQ(read_file(package_dir() / "other" / "o.f90"), "o");

    // The primary down: the mirror behind nginx answers for public archives;
    // a restricted one fails, saying that mirrors do not serve it.
    config::set_base_url("http://127.0.0.1:9/");
    config::set_mirrors({served.base_url()});
    config::set_auth(email, password);
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
    ASSERT_EQ(run(operations::op_remove, "other").lines.back().second, "Operation 'REMOVE' Successful!");
    ASSERT_EQ(run(operations::op_install, "other").lines.back().second, "Operation 'INSTALL' Successful!");
    const auto closed = run(operations::op_install, "closed");
    EXPECT_EQ(closed.lines.back().second, "Operation 'INSTALL' Failed");
    const std::string why = closed.reason;
    EXPECT_NE(why.find("could not connect to 127.0.0.1:9"), std::string::npos) << why;
    EXPECT_NE(why.find("mirrors serve public archives only"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(package_dir() / "closed"));
}

TEST_F(mirror_deploy, ASecondRunFetchesWhatChangedAndAFailedRunLeavesTheMirrorWhole) {
    server = std::make_unique<test_server>(repo.repo_dir());
    // Without an account the restricted archive is left out, and said so.
    const auto first = mirror(server->base_url());
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_NE(first.err.find("left out closed"), std::string::npos) << first.err;
    EXPECT_FALSE(fs::exists(mirror_dir() / "public" / rel(3)));
    struct stat kept_before {};
    ::stat((mirror_dir() / "public" / rel(1)).c_str(), &kept_before);

    // A new release of vecbase, and other gone from the catalogue.
    repo.add({.id = 2, .name = "vecbase", .version = "2.0", .files = {{"vecbase/b.f90", "b2"}}});
    const std::string other_rel = rel(4);
    const fs::path old_other = mirror_dir() / "public" / other_rel;
    repo.remove(4);
    ASSERT_TRUE(repo.build());
    const auto second = mirror(server->base_url());
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_NE(second.err.find("1 archives fetched, 1 unchanged, 2 removed"), std::string::npos) << second.err;
    EXPECT_EQ(read_file(mirror_dir() / "public" / rel(2)), read_file(repo.archive_path(2)));
    EXPECT_FALSE(fs::exists(old_other));
    struct stat kept_after {};
    ::stat((mirror_dir() / "public" / rel(1)).c_str(), &kept_after);
    EXPECT_EQ(kept_before.st_ino, kept_after.st_ino);  // not downloaded again

    // Runs that fail leave the mirror as it was, and nothing beside it.
    const auto whole = mirror_files();
    const struct {
        const char* what;
        std::function<void()> spoil;
        const char* reason;
    } cases[] = {
        {"a swapped archive", [&] {
             repo.add({.id = 1, .name = "vecmath", .version = "3.0", .depends = std::vector<int>{2}, .files = {{"vecmath/v.f90", "v3"}}});
             ASSERT_TRUE(repo.build());
             write_file(repo.archive_path(1), "other bytes");
         }, "does not match its record's sha256"},
        {"an index that climbs out", [&] {
             const fs::path index = repo.published_dir() / "package" / "index.json";
             auto doc = nlohmann::json::parse(read_file(index));
             doc[0]["url"] = "../../../escape.zip";
             write_file(index, doc.dump());
         }, "leads outside the mirror"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        const auto failed = mirror(server->base_url());
        EXPECT_EQ(failed.exit_code, 1);
        EXPECT_NE(failed.err.find(c.reason), std::string::npos) << failed.err;
        EXPECT_EQ(mirror_files(), whole);
        EXPECT_FALSE(fs::exists(home.root() / "escape.zip"));
    }

    // A mirror of some packages: their closures' records only, no signature of the whole.
    ASSERT_TRUE(repo.build());
    write_file(repo.published_dir() / "package" / "index.json.sig", "c2lnbmF0dXJl");
    fs::remove_all(mirror_dir());
    ASSERT_EQ(mirror(server->base_url(), {"VecMath"}).exit_code, 0);
    const auto index = nlohmann::json::parse(read_file(mirror_dir() / "public" / "package" / "index.json"));
    ASSERT_EQ(index.size(), 2u);
    EXPECT_FALSE(fs::exists(mirror_dir() / "public" / "package" / "index.json.sig"));
    std::size_t archives = 0;
    for (const auto& e : fs::directory_iterator(mirror_dir() / "public" / fs::path(rel(1)).parent_path()))
        archives += e.is_regular_file();
    EXPECT_EQ(archives, 2u);
    // The whole catalogue carries the publisher's signature along.
    fs::remove_all(mirror_dir());
    ASSERT_EQ(mirror(server->base_url()).exit_code, 0);
    EXPECT_EQ(read_file(mirror_dir() / "public" / "package" / "index.json.sig"), "c2lnbmF0dXJl");
}

// A mirror of some packages rewrites the index, so the publisher's signature
// cannot come along: the site signs it with its own key, which its clients
// trust; an unsigned one is refused by them, and a whole mirror keeps the
// publisher's signature rather than take the site's.
TEST_F(mirror_deploy, AMirrorOfSomePackagesIsSignedByTheSitesOwnKey) {
    server = std::make_unique<test_server>(repo.repo_dir());
    const fs::path key = home.root() / "site-key";
    const auto made = run_program({repo_binary().string(), "keygen", key.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string key_line = read_file(key.string() + ".pub");
    const std::string sign = " --sign '" + key.string() + "'";

    const auto whole = run_program({"sh", "-c", "'" + repo_binary().string() + "' mirror '" + server->base_url() +
                                                    "' '" + mirror_dir().string() + "'" + sign});
    EXPECT_EQ(whole.exit_code, 2);
    EXPECT_NE(whole.err.find("--sign is for a mirror of some packages"), std::string::npos) << whole.err;

    // The site's clients trust its key and read the mirror as a folder.
    write_file(trust::user_folder() + key_line.substr(13, 16) + ".pub", key_line);
    config::set_base_url("file://" + (mirror_dir() / "public").string() + "/");
    for (const bool signed_by_site : {false, true}) {
        SCOPED_TRACE(signed_by_site);
        fs::remove_all(mirror_dir());
        const auto r = run_program({"sh", "-c", "'" + repo_binary().string() + "' mirror '" + server->base_url() +
                                                    "' '" + mirror_dir().string() + "' VecMath" +
                                                    (signed_by_site ? sign : "")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto update = run(operations::op_update);
        EXPECT_EQ(update.lines.back().second,
                  signed_by_site ? "Operation 'UPDATE' Successful!" : "Operation 'UPDATE' Failed")
            << update.reason;
    }
    EXPECT_EQ(local_database::load_available().size(), 2u);
}

}  // namespace
