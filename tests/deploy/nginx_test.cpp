// A repository published on nginx as deploy/ configures it, with restricted
// archives and the login test guarded by cvpm-server --auth-only, used by the
// client and by curl as users and strangers would.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/sha256.h"
#include "network/networking.h"
#include "operations/operations.h"
#include "packages/local_database.h"
#include "testing/nginx_server.h"
#include "testing/operations_fixture.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// The one account of these tests: deploy writes its digest, md5 of the address followed by the
// password, into users.json, and query builds its login queries from the same two strings.
constexpr const char* email = "dev@example.com";
constexpr const char* password = "right";

// Result of one curl run made by get; status stays 0 when curl prints no number, and body or
// headers stay empty when curl wrote no file for them.
struct http_answer {
    int status = 0;
    std::string headers;  // lower-cased
    std::string body;
};

// SetUp only records four packages, where 1 depends on 2 and on the restricted 3; each test must
// call deploy before get or run, since nginx stays null until then.
class nginx_deploy : public operations_fixture {
protected:
    // Looked up when the fixture is built; when empty, SetUp skips the whole test before any
    // package is added.
    std::optional<fs::path> nginx_program = find_nginx();
    // Index i matches auth_log(i) and the i-th count returned by answered.
    std::vector<std::unique_ptr<test_server>> auth;  // the authentication instances
    std::unique_ptr<nginx_server> nginx;

    // GTEST_SKIP returns from SetUp, and gtest then does not run the test body.
    void SetUp() override {
        if (!nginx_program) GTEST_SKIP() << "nginx is not installed (Debian: nginx-light); nothing to deploy on";
        repo.add({.id = 1, .name = "vecmath", .depends = std::vector<int>{2, 3}, .files = {{"vecmath/v.f90", "v"}}});
        repo.add({.id = 2, .name = "vecbase", .files = {{"vecbase/b.f90", "b"}}});
        repo.add({.id = 3, .name = "closed", .restricted = true, .files = {{"closed/c.f90", "c"}}});
        repo.add({.id = 4, .name = "other", .files = {{"other/o.f90", "o"}}});
    }

    // Builds the repository and puts it behind nginx; the client points there.
    // Each authentication instance logs the subrequests it answers.
    void deploy(int instances = 1) {
        ASSERT_TRUE(repo.build());
        // The users file goes into repo_dir, the root given to the auth-only instances, so they
        // can check the salted queries against the stored digest.
        write_users_file(repo.repo_dir() / "users.json", {{email, config::calc_md5(std::string(email) + password)}});
        std::vector<int> ports;
        // One instance per requested count, each logging to its own file, so that answered can
        // tell which instance took a given subrequest.
        for (int i = 0; i < instances; ++i) {
            auth.push_back(std::make_unique<test_server>(server_options{
                .root = repo.repo_dir(), .access_log = auth_log(i), .auth_only = true}));
            ports.push_back(auth.back()->port());
        }
        // nginx serves the published folder and is handed every instance's port for its
        // authentication subrequests.
        nginx = std::make_unique<nginx_server>(*nginx_program, home.root() / "nginx", repo.published_dir(), ports);
        config::load_config();
        networking::init_network();
        config::set_base_url(nginx->base_url());
    }

    // Requests go through curl rather than the client, so each target reaches nginx exactly as
    // spelled: --path-as-is keeps "../" segments, -w prints only the status, and -D saves the
    // headers to a file.
    http_answer get(const std::string& path, std::vector<std::string> extra = {}) {
        const fs::path body = home.root() / "body", head = home.root() / "head";
        std::vector<std::string> argv = {"curl", "-s", "-o", body.string(), "-D", head.string(),
                                         "-w", "%{http_code}", "--path-as-is"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(nginx->base_url() + path);
        const auto r = run_program(argv);
        http_answer a;
        // curl prints 000 when no answer arrives, which parses as 0 and so fails any status check.
        a.status = std::atoi(r.out.c_str());
        a.body = fs::exists(body) ? read_file(body) : "";
        a.headers = fs::exists(head) ? read_file(head) : "";
        // Lower-cased so that lookups like "content-encoding: gzip" match whatever case nginx
        // sends; the cast to unsigned char keeps std::tolower defined for bytes above 127.
        for (auto& c : a.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Both files are removed, so the next call cannot read a stale body or stale headers if
        // curl writes nothing.
        fs::remove(body);
        fs::remove(head);
        return a;
    }

    // A fresh account query, as the client makes it.
    static std::string query(const std::string& salt, const std::string& pass = password) {
        // The password field is md5(md5(email + pass) + salt), which the server can rebuild from
        // the stored digest and the salt; a new salt gives a new query, and a salt already seen is
        // refused as a replay.
        return std::string("username=") + email + "&password=" +
               config::calc_md5(config::calc_md5(std::string(email) + pass) + salt) + "&salt=" + salt;
    }

    // For example, instance 1 logs to auth1.log under the test's home root.
    fs::path auth_log(int instance) const { return home.root() / ("auth" + std::to_string(instance) + ".log"); }
    // How many subrequests each instance has answered so far.
    std::vector<std::size_t> answered() const {
        // Counts newlines as answered subrequests, one line each; a log not yet written counts as
        // 0.
        std::vector<std::size_t> counts;
        for (std::size_t i = 0; i < auth.size(); ++i) {
            const std::string log = fs::exists(auth_log(static_cast<int>(i))) ? read_file(auth_log(static_cast<int>(i))) : "";
            counts.push_back(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')));
        }
        return counts;
    }

    std::string archive_url(int id) const {
        // Relative to the published folder, so that it can be appended to nginx's base URL in get.
        return fs::relative(repo.archive_path(id), repo.published_dir()).string();
    }
};

// Sorted, so that comparisons with literal id lists do not depend on the order the database
// returns.
std::vector<int> installed_ids() {
    std::vector<int> ids;
    for (auto& e : local_database::load_installed()) ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

TEST_F(nginx_deploy, RefreshesWithTheIndexCompressedAndNot) {
    deploy();
    const std::string index = read_file(repo.published_dir() / "package" / "index.json");
    const auto gz_size = fs::file_size(repo.published_dir() / "package" / "index.json.gz");
    // The compressed copy must be smaller than the plain index, or the size comparisons below
    // could not tell which of the two was sent.
    ASSERT_LT(gz_size, index.size());

    // Asked for gzip, nginx sends the stored copy; asked for nothing, the plain one.
    const auto zipped = get("package/index.json", {"-H", "Accept-Encoding: gzip"});
    EXPECT_EQ(zipped.status, 200);
    EXPECT_NE(zipped.headers.find("content-encoding: gzip"), std::string::npos) << zipped.headers;
    // A body exactly the stored file's size shows nginx sent the stored .gz as it is.
    EXPECT_EQ(zipped.body.size(), gz_size);
    EXPECT_NE(zipped.headers.find("must-revalidate"), std::string::npos) << zipped.headers;
    const auto plain = get("package/index.json");
    EXPECT_EQ(plain.body, index);

    // The client asks for the compressed copy and reads it whole. (The log is
    // emptied first, so that only the client's request is in it; nginx
    // appends, so it goes on writing at the new end.)
    const fs::path log_file = home.root() / "nginx" / "access.log";
    // Truncated in place, not removed, because nginx keeps the file open and goes on appending to
    // it.
    fs::resize_file(log_file, 0);
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
    EXPECT_EQ(local_database::get_available_count(), 4);
    // Status 200 with a byte count equal to the .gz size shows the client took the compressed
    // copy.
    const std::string line = "\"GET /package/index.json HTTP/1.1\" 200 " + std::to_string(gz_size) + " ";
    const std::string log = log_once_it_holds(log_file, line);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(log.find("Corvane Package Manager"), std::string::npos) << log;

    // A published folder without the compressed copy still serves the index.
    fs::remove(repo.published_dir() / "package" / "index.json.gz");
    // The local catalogue file is removed, so the count of 4 below has to come from this update
    // reading the plain index.
    fs::remove(package_dir() / "data" / "available.csv");
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
    EXPECT_EQ(local_database::get_available_count(), 4);
}

TEST_F(nginx_deploy, InstallsAClosureWithARestrictedArchiveOnlyWithTheAccount) {
    deploy();
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");

    config::set_auth(email, "wrong");
    EXPECT_EQ(run(operations::op_test_login).lines.back().second, "Operation 'TEST LOGIN' Failed");
    auto refused = run(operations::op_install, "vecmath");
    // closed is part of vecmath's closure, so the wrong password refuses the whole install.
    EXPECT_EQ(refused.of_kind(4), std::vector<std::string>{"Could not install closed.  Try testing login first."});
    // Nothing of the closure is kept, not even the public vecbase.
    EXPECT_TRUE(installed_ids().empty());
    EXPECT_FALSE(fs::exists(package_dir() / "vecmath"));

    config::set_auth(email, password);
    EXPECT_EQ(run(operations::op_test_login).lines.back().second, "Operation 'TEST LOGIN' Successful!");
    EXPECT_EQ(run(operations::op_install, "vecmath").lines.back().second, "Operation 'INSTALL' Successful!");
    EXPECT_EQ(installed_ids(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(read_file(package_dir() / "closed" / "c.f90"), "c");
}

// The rows run in order: the replayed row reuses the salt of the good query just before it and is
// refused only because that query was already used, so the two must stay adjacent and in this
// order.
TEST_F(nginx_deploy, RestrictedArchivesNeedAFreshValidQuery) {
    deploy();
    const std::string closed = archive_url(3), open = archive_url(2);
    const struct {
        const char* what;
        std::string target;
        int status;
        const char* cache;  // Cache-Control of the answer
    } rows[] = {
        {"public archive, no query", open, 200, "public, max-age=31536000, immutable"},
        {"public archive, client's empty query", open + "?", 200, "immutable"},
        {"restricted, no query", closed, 403, "no-store"},
        {"restricted, wrong password", closed + "?" + query("abcdefghij", "wrong"), 403, "no-store"},
        {"restricted, good query", closed + "?" + query("abcdefghij"), 200, "private, no-store"},
        {"restricted, the same query replayed", closed + "?" + query("abcdefghij"), 403, "no-store"},
        {"restricted, odd spelling", "package/archives/../archives/" + fs::path(closed).filename().string(), 403,
         "no-store"},
        {"login test, no query", "account/testlogin.json", 403, "no-store"},
        {"login test, good query", "account/testlogin.json?" + query("klmnopqrst"), 200, "no-store"},
    };
    for (const auto& r : rows) {
        const auto a = get(r.target);
        EXPECT_EQ(a.status, r.status) << r.what;
        EXPECT_NE(a.headers.find(r.cache), std::string::npos) << r.what << "\n" << a.headers;
        // Only the login test's successful rows have their body checked for "okay".
        if (r.status == 200 && r.target.rfind("account/", 0) == 0) {
            EXPECT_NE(a.body.find("\"okay\""), std::string::npos) << r.what;
        }
    }
    // A fresh salt after all the rows still gets the archive's exact bytes.
    EXPECT_EQ(get(closed + "?" + query("uvwxyabcde")).body, read_file(repo.archive_path(3)));
}

TEST_F(nginx_deploy, AccountsAndTheRestrictedListAreUnreachable) {
    deploy();
    const std::string digest = config::calc_md5(std::string(email) + password);
    // Incremented for every account request, so that no refusal below can come from a replayed
    // salt rather than from the path.
    int salt = 0;
    for (const std::string path : {"users.json", "restricted.json", "../users.json", "%2e%2e/users.json",
                                   "package/../../users.json", "public/../users.json"}) {
        for (const bool with_account : {false, true}) {
            const std::string target = with_account ? path + "?" + query("salt" + std::to_string(++salt)) : path;
            const auto a = get(target);
            EXPECT_NE(a.status, 200) << target;
            // Neither the account's digest nor the restricted package's name may appear in any
            // answer, whatever its status.
            EXPECT_EQ(a.body.find(digest), std::string::npos) << target;
            EXPECT_EQ(a.body.find("closed"), std::string::npos) << target;
        }
    }
}

TEST_F(nginx_deploy, ASwappedArchiveIsRefusedAndARecordWithoutDigestInstalls) {
    deploy();
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
    // Another package's archive in vecbase's place, as a mirror might serve it.
    const std::string vecbase_zip = read_file(repo.archive_path(2));
    // vecbase's archive is overwritten with other's bytes, while the index still carries vecbase's
    // digest.
    write_file(repo.archive_path(2), read_file(repo.archive_path(4)));
    auto r = run(operations::op_install, "vecbase");
    EXPECT_EQ(r.of_kind(4), std::vector<std::string>{"Could not install vecbase.  Try testing login first."});
    EXPECT_EQ(r.reason, "the archive of vecbase does not match its catalogue record's sha256");
    EXPECT_TRUE(installed_ids().empty());
    // other's files are not unpacked either, so the mismatch is caught before anything is
    // extracted.
    EXPECT_FALSE(fs::exists(package_dir() / "other"));
    EXPECT_FALSE(fs::exists(package_dir() / "vecbase"));

    // An index without digests, as older repositories have: installs as before.
    write_file(repo.archive_path(2), vecbase_zip);
    const fs::path index_file = repo.published_dir() / "package" / "index.json";
    auto index = nlohmann::json::parse(read_file(index_file));
    // Every record loses its digest; the .gz is removed next so that the client cannot read the
    // old compressed copy, which still holds them.
    for (auto& record : index) record.erase("sha256");
    write_file(index_file, index.dump());
    fs::remove(repo.published_dir() / "package" / "index.json.gz");
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
    // With no digest in its record, the stored sha256 of vecbase is empty.
    EXPECT_FALSE(local_database::load_one_package(2).sha256);
    EXPECT_EQ(run(operations::op_install, "vecbase").lines.back().second, "Operation 'INSTALL' Successful!");
    EXPECT_EQ(installed_ids(), std::vector<int>{2});
}

// A new restricted release published in DEPLOYING.md's order (the restricted
// list, then the archives, then the index, each copied as rsync -a copies:
// into place by rename, keeping the build machine's times) while nginx and
// the authentication instance run: the new archive is never served without
// an account, and never marked for public caching, at any step.
TEST_F(nginx_deploy, ARestrictedReleasePublishedWhileRunningIsNeverPublic) {
    deploy();
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
    repository next(home.root() / "next");
    next.add({.id = 1, .name = "vecmath", .depends = std::vector<int>{2, 3}, .files = {{"vecmath/v.f90", "v"}}});
    next.add({.id = 2, .name = "vecbase", .files = {{"vecbase/b.f90", "b"}}});
    next.add({.id = 3, .name = "closed", .restricted = true, .files = {{"closed/c.f90", "c"}}});
    next.add({.id = 4, .name = "other", .files = {{"other/o.f90", "o"}}});
    next.add({.id = 5, .name = "secret", .restricted = true, .files = {{"secret/s.f90", "s"}}});
    next.add({.id = 6, .name = "newpub", .files = {{"newpub/n.f90", "n"}}});
    ASSERT_TRUE(next.build());
    // Paths relative to next's published folder, valid as targets in repo's published folder once
    // copied there.
    const std::string secret = fs::relative(next.archive_path(5), next.published_dir()).string();
    const std::string newpub = fs::relative(next.archive_path(6), next.published_dir()).string();

    // Copied to a hidden ".part" name, given the source's modification time, then renamed, so the
    // final path only ever holds the whole file.
    auto copy_as_rsync = [](const fs::path& from, const fs::path& to) {
        fs::create_directories(to.parent_path());
        const fs::path part = to.parent_path() / ("." + to.filename().string() + ".part");
        fs::copy_file(from, part, fs::copy_options::overwrite_existing);
        fs::last_write_time(part, fs::last_write_time(from));
        fs::rename(part, to);
    };
    // Each step is tried three times, with the empty query the client sends, and the answer must
    // neither succeed nor carry "public" in any header.
    auto anonymous_is_refused = [&](const char* step) {
        for (int i = 0; i < 3; ++i) {  // and stays refused
            const auto a = get(secret + "?");
            EXPECT_NE(a.status, 200) << step;
            EXPECT_EQ(a.headers.find("public"), std::string::npos) << step << "\n" << a.headers;
        }
    };
    anonymous_is_refused("before publishing");
    // The restricted list goes first, so secret is already listed as restricted before its archive
    // can exist.
    copy_as_rsync(next.repo_dir() / "restricted.json", repo.repo_dir() / "restricted.json");
    anonymous_is_refused("the restricted list published");
    for (const auto& name : {secret, newpub}) copy_as_rsync(next.published_dir() / name, repo.published_dir() / name);
    anonymous_is_refused("the archives published");
    // Beyond not being 200, the archive without an account is answered 403.
    EXPECT_EQ(get(secret + "?").status, 403);
    // The compressed index is published before the plain one.
    for (const char* index : {"package/index.json.gz", "package/index.json"})
        copy_as_rsync(next.published_dir() / index, repo.published_dir() / index);
    anonymous_is_refused("the index published");

    const auto with_account = get(secret + "?" + query("pqrstuvwxy"));
    EXPECT_EQ(with_account.status, 200);
    EXPECT_EQ(with_account.body, read_file(next.archive_path(5)));
    // Served with the account, the archive is marked private and not stored.
    EXPECT_NE(with_account.headers.find("private, no-store"), std::string::npos) << with_account.headers;
    const auto open = get(newpub);
    EXPECT_EQ(open.status, 200);
    EXPECT_NE(open.headers.find("public, max-age=31536000, immutable"), std::string::npos) << open.headers;

    // The client sees the release and installs the restricted package only
    // with its account.
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
    // The client now sees all six packages, secret and newpub included.
    EXPECT_EQ(local_database::get_available_count(), 6);
    config::set_auth(email, "wrong");
    EXPECT_EQ(run(operations::op_install, "secret").of_kind(4),
              std::vector<std::string>{"Could not install secret.  Try testing login first."});
    config::set_auth(email, password);
    EXPECT_EQ(run(operations::op_install, "secret").lines.back().second, "Operation 'INSTALL' Successful!");
    EXPECT_EQ(read_file(package_dir() / "secret" / "s.f90"), "s");
}

// Two authentication instances, routed by user name as deploy/nginx.conf
// does. A captured query, replayed with the name or the path spelled some
// other way, must not reach an instance that has not seen it and be taken
// for fresh there: every spelling is refused.
TEST_F(nginx_deploy, AReplayIsRefusedHoweverItIsSpelledAcrossInstances) {
    deploy(2);
    // file is the archive's bare name, used in the path spellings below.
    const std::string closed = archive_url(3), file = fs::path(closed).filename().string();
    const std::string captured = query("abcdefghij");
    // Everything from the first '&' on, that is the password and salt fields, so only the user
    // name part changes below.
    const std::string rest = captured.substr(captured.find('&'));  // "&password=...&salt=..."

    // Counts before and after one genuine request; the first index whose count moved is the
    // instance that saw the query.
    const auto before = answered();
    ASSERT_EQ(get(closed + "?" + captured).status, 200);
    const auto after = answered();
    std::size_t first = 0;
    while (first < after.size() && after[first] == before[first]) ++first;
    // Fails if no instance logged the genuine request.
    ASSERT_LT(first, after.size());

    std::vector<std::pair<std::string, std::string>> spellings;  // what, target
    const std::string user = email;
    // Percent-encodes one character of the name at a time, leaving the rest as it is, giving one
    // spelling per character.
    for (std::size_t i = 0; i < user.size(); ++i) {
        char escaped[4];
        // "%%%02X" writes '%' and two hex digits, three bytes plus the terminating NUL, exactly
        // the size of escaped.
        std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(user[i]));
        const std::string name = user.substr(0, i) + escaped + user.substr(i + 1);
        spellings.emplace_back("user name " + name, closed + "?username=" + name + rest);
    }
    // The parameter name itself, with its 'n' written as %6e.
    spellings.emplace_back("escaped parameter name", closed + "?user%6eame=" + user + rest);
    // Eight made-up user names in a path segment that "../" removes; varying them varies where the
    // request is routed while the resolved path stays the archive.
    for (int k = 0; k < 8; ++k)
        spellings.emplace_back("a user name in the path, resolved away by nginx",
                               "package/archives/&username=x" + std::to_string(k) + "/../" + file + "?" + captured);

    // Instances that logged a subrequest for any of the replayed spellings.
    std::set<std::size_t> reached;
    for (const auto& [what, target] : spellings) {
        const auto counts = answered();
        const auto a = get(target);
        EXPECT_EQ(a.status, 403) << what << ": " << target;
        EXPECT_FALSE(a.body == read_file(repo.archive_path(3))) << what << ": the archive was sent";
        const auto now = answered();
        for (std::size_t i = 0; i < now.size(); ++i)
            if (now[i] != counts[i]) reached.insert(i);
    }
    // Otherwise the spellings never met the instance that had not seen the query.
    EXPECT_EQ(reached.size(), 2u);
    // The account itself still works, on whichever instance.
    EXPECT_EQ(get(closed + "?" + query("zyxwvutsrq")).status, 200);
}

TEST_F(nginx_deploy, AnUnchangedIndexIsAnswered304AndNoFileChanges) {
    deploy();
    const fs::path log_file = home.root() / "nginx" / "access.log";
    const fs::path data = config::get_package_data_directory();
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
    // File contents together with modification times, so the comparison catches a rewrite that
    // leaves the bytes unchanged.
    auto snapshot = [&] {
        std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
        for (auto& e : fs::directory_iterator(data))
            if (e.is_regular_file()) files[e.path().filename()] = {read_file(e.path()), e.last_write_time()};
        return files;
    };
    const auto before = snapshot();
    fs::resize_file(log_file, 0);
    // An unchanged index yields exactly one line, the success line of kind 3.
    EXPECT_EQ(run(operations::op_update).lines,
              (std::vector<std::pair<int, std::string>>{{3, "Operation 'UPDATE' Successful!"}}));
    // Neither the contents nor the times of any catalogue file changed.
    EXPECT_EQ(snapshot(), before);
    {
        // nginx answered the index request with 304 Not Modified.
        const std::string line = "\"GET /package/index.json HTTP/1.1\" 304 ";
        const std::string log = log_once_it_holds(log_file, line);
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }

    // A new publication is fetched whole.
    repo.add({.id = 5, .name = "fifth", .files = {{"fifth/f.f90", "f"}}});
    ASSERT_TRUE(repo.build());
    fs::resize_file(log_file, 0);
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
    {
        const std::string line = "\"GET /package/index.json HTTP/1.1\" 200 ";
        const std::string log = log_once_it_holds(log_file, line);
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }
    EXPECT_EQ(local_database::get_available_count(), 5);
}
