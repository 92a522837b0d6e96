// cvpm-repo build, run as the program it is, checked with unzip and with the
// client's own record reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <nlohmann/json.hpp>

#include "packages/package_info.h"
#include "testing/temp_env.h"
#include "testing/test_server.h"
#include "tools/common/md5_hex.h"
#include "tools/tools_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_file;
using testing_support::scoped_temp_dir;
using tools_test::read_json;

// Returns a copy of base with key added or replaced. For example, member(good, "name", "") keeps
// _id 1 and version "1.0" and changes only the name.
json member(const json& base, const std::string& key, json value) {
    json out = base;
    out[key] = std::move(value);
    return out;
}

// Three packages: a full record, one without lists or description and with its
// own archive path, and a restricted one; plus an account.
class repo_build_test : public ::testing::Test {
protected:
    // Every TEST_F in this fixture reads the output of this one real build into out. The ASSERT
    // stops the test if the build fails.
    void SetUp() override {
        write_sources(source);
        ASSERT_TRUE(testing_support::build_repository(source, out));
    }

    // Has every member package.json accepts except url and restricted. So the matrixkit archive
    // falls back to package/archives/matrixkit-1.2.0.zip, and its one dependency is base's id 3.
    static json full_record() {
        return {{"_id", 7},
                {"name", "matrixkit"},
                {"version", "1.2.0"},
                {"description", "Dense matrices"},
                {"homepage", "https://example.org/mk"},
                {"date", {2024, 5, 9}},
                {"license", 1},
                {"tags", {"linear algebra"}},
                {"languages", {"Fortran", "C"}},
                {"platform", {"x64"}},
                {"dependencies", {3}},
                {"conflicts", json::array()}};
    }

    // Each file is given as a path below files/ mapped to its content. The accounts file maps an
    // address to the MD5 hex of the address followed by the password, here "pw".
    static void write_sources(const fs::path& dir) {
        tools_test::write_package_source(
            dir, "b-matrixkit", full_record(),
            {{"matrixkit/src/mk.f90", "module mk\nend module\n"},
             {"matrixkit/templates/mk.json", R"({"json": "{}"})"},
             {"matrixkit/README.txt", "read me\n"},
             {"matrixkit/include/mk.h", "/* header */\n"}});
        tools_test::write_package_source(
            dir, "a-base", {{"_id", 3}, {"name", "base"}, {"url", "custom/base.zip"}},
            {{"base/base.f90", std::string(5000, 'b')}});
        tools_test::write_package_source(
            dir, "c-secret",
            {{"_id", 9}, {"name", "secret"}, {"version", "2.0"}, {"restricted", true}},
            {{"secret/x.f90", "! licensed\n"}});
        testing_support::write_file(
            dir / "users.json",
            json{{"ann@example.com", tool_common::md5_hex("ann@example.compw")}}.dump());
    }

    // The source and the output both sit under this one temporary folder.
    scoped_temp_dir tmp;
    fs::path source = tmp.path() / "src";
    fs::path out = tmp.path() / "repo";
};

// Records are ordered by _id: base 3, matrixkit 7, secret 9.
TEST_F(repo_build_test, index_lists_records_in_id_order_with_members_in_client_order) {
    json index = read_json(out / "public/package/index.json");
    ASSERT_TRUE(index.is_array());
    ASSERT_EQ(index.size(), 3u);
    EXPECT_EQ(index[0]["_id"], 3);
    EXPECT_EQ(index[1]["_id"], 7);
    EXPECT_EQ(index[2]["_id"], 9);

    // nlohmann::json sorts keys, so read the member order from the text.
    auto ordered = nlohmann::ordered_json::parse(read_file(out / "public/package/index.json"));
    // Record 1 is matrixkit, which has every member, so all keys appear. sha256 comes last because
    // write_index adds it after the record is built.
    std::vector<std::string> keys;
    for (const auto& [k, v] : ordered[1].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "version", "homepage",
                                              "url", "_id", "date", "license", "tags",
                                              "platform", "languages", "dependencies",
                                              "conflicts", "sha256"}));

    // A record without lists keeps them absent (the client tells "no list"
    // from "empty list"); missing texts become empty texts.
    EXPECT_FALSE(index[0].contains("dependencies"));
    EXPECT_FALSE(index[0].contains("tags"));
    // Record 0 is base, which gave no description or license, so it gets the unset values: "" and
    // -1.
    EXPECT_EQ(index[0]["description"], "");
    EXPECT_EQ(index[0]["license"], -1);
    // An empty conflicts list in the source stays an empty list in the index and does not become
    // absent.
    EXPECT_EQ(index[1]["conflicts"], json::array());
}

TEST_F(repo_build_test, client_reads_every_record_as_written_in_the_source) {
    json index = read_json(out / "public/package/index.json");
    // This reads the record through the client's own reader, which takes a pointer to the JSON.
    auto mk = package_info::package_from_json(&index[1]);
    EXPECT_EQ(mk.id, 7);
    EXPECT_EQ(package_info::text_of(mk.name), "matrixkit");
    EXPECT_EQ(package_info::text_of(mk.version), "1.2.0");
    EXPECT_EQ(mk.date, (std::array<std::int32_t, 3>{2024, 5, 9}));
    EXPECT_EQ(mk.license, 1);
    EXPECT_EQ(mk.depends, (std::vector<std::int32_t>{3}));
    ASSERT_TRUE(mk.platforms.has_value());
    ASSERT_EQ(mk.platforms->size(), 1u);
    // Only the first three characters are compared.
    EXPECT_EQ(mk.platforms->front().substr(0, 3), "x64");
    EXPECT_EQ(package_info::text_of(mk.url), "package/archives/matrixkit-1.2.0.zip");

    auto base = package_info::package_from_json(&index[0]);
    // No dependencies in the source means an empty optional, not an empty list.
    EXPECT_FALSE(base.depends.has_value());
    EXPECT_EQ(package_info::text_of(base.url), "custom/base.zip");
    auto secret = package_info::package_from_json(&index[2]);
    // secret gave no url, so its path is built from name and version.
    EXPECT_EQ(package_info::text_of(secret.url), "package/archives/secret-2.0.zip");
}

TEST_F(repo_build_test, every_archive_passes_unzip_and_holds_the_source_files_in_order) {
    // For each record, the source folder whose package.json has the same _id gives the expected
    // entries: every regular file below files/, as a path with forward slashes, in sorted order.
    // Both the entry names and their contents must match.
    json index = read_json(out / "public/package/index.json");
    for (const auto& rec : index) {
        fs::path zip = out / "public" / rec["url"].get<std::string>();
        SCOPED_TRACE(zip.string());
        EXPECT_TRUE(tools_test::unzip_accepts(zip));
        std::vector<std::string> expected;
        for (const auto& d : fs::directory_iterator(source)) {
            if (!d.is_directory()) continue;
            // Folders of other packages are skipped, and the top-level users.json is not a folder.
            if (read_json(d.path() / "package.json")["_id"] != rec["_id"]) continue;
            for (const auto& f : fs::recursive_directory_iterator(d.path() / "files"))
                if (f.is_regular_file())
                    expected.push_back(f.path().lexically_relative(d.path() / "files").generic_string());
            // Sorted because the archive stores its entries in entry-name order.
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(tools_test::zip_entries(zip), expected);
            for (const auto& e : expected)
                EXPECT_EQ(tools_test::zip_entry(zip, e), read_file(d.path() / "files" / e)) << e;
        }
        // If no source folder matched this record, expected stays empty. Without this check the
        // record would pass without being compared.
        EXPECT_FALSE(expected.empty());
    }
}

TEST_F(repo_build_test, restricted_list_and_accounts_are_written_for_the_server) {
    // Only secret is restricted, so the list holds its default archive path.
    EXPECT_EQ(read_json(out / "restricted.json"),
              json::array({"package/archives/secret-2.0.zip"}));
    EXPECT_EQ(read_json(out / "users.json"),
              json({{"ann@example.com", tool_common::md5_hex("ann@example.compw")}}));

    // An account removed from the source must not stay valid on the server.
    fs::remove(source / "users.json");
    ASSERT_TRUE(testing_support::build_repository(source, out));
    EXPECT_FALSE(fs::exists(out / "users.json"));
}

// What a static web server is given: the index with each archive's digest
// and its gzip copy, the archives and the login test's answer, and neither
// the accounts nor the restricted list.
TEST_F(repo_build_test, published_folder_is_fit_for_any_static_server) {
    const fs::path pub = out / "public";
    const std::string index_text = read_file(pub / "package/index.json");
    for (const auto& rec : json::parse(index_text)) {
        // The first 64 characters of sha256sum's output are the hex digest, which must equal the
        // index's sha256 member.
        const auto digest = testing_support::run_program(
            {"sha256sum", (pub / rec["url"].get<std::string>()).string()});
        ASSERT_EQ(digest.exit_code, 0);
        EXPECT_EQ(rec["sha256"], digest.out.substr(0, 64)) << rec["name"];
    }
    // Decompressing the gzip copy must give back exactly the plain index text.
    const auto unzipped = testing_support::run_program({"gzip", "-dc", (pub / "package/index.json.gz").string()});
    EXPECT_EQ(unzipped.exit_code, 0);
    EXPECT_EQ(unzipped.out, index_text);
    EXPECT_NE(read_file(pub / "account/testlogin.json").find("\"okay\""), std::string::npos);
    // The private files exist in out but not under public/, which is the only folder a static
    // server is given.
    for (const char* private_file : {"users.json", "restricted.json"}) {
        EXPECT_TRUE(fs::exists(out / private_file)) << private_file;
        EXPECT_FALSE(fs::exists(pub / private_file)) << private_file;
    }
}

TEST_F(repo_build_test, rebuilding_the_same_source_gives_identical_files) {
    // This is a second build of the same source into another folder. Each regular file from the
    // first build is compared by its relative path.
    fs::path again = tmp.path() / "again";
    ASSERT_TRUE(testing_support::build_repository(source, again));
    std::size_t compared = 0;
    for (const auto& f : fs::recursive_directory_iterator(out)) {
        if (!f.is_regular_file()) continue;
        fs::path rel = f.path().lexically_relative(out);
        EXPECT_EQ(read_file(f.path()), read_file(again / rel)) << rel;
        ++compared;
    }
    // Three archives, the index and its gzip copy, the login answer, the
    // restricted list and the accounts.
    EXPECT_EQ(compared, 8u);
    // Builds a second apart must agree too: the compressed index carries no
    // time (bytes 4 to 7 of a gzip header, zero for none).
    const std::string gz = read_file(again / "public/package/index.json.gz");
    // A gzip header is 10 bytes long, and bytes 4 to 7 are its modification time.
    ASSERT_GE(gz.size(), 10u);
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));
}

// Each case makes a fresh source in its own temporary folder and runs the program directly. The
// program must exit non-zero, print a reason to standard error, write no index, and create no
// escaping archive.
TEST(repo_build_errors, bad_sources_are_refused_and_no_index_is_written) {
    const json good = {{"_id", 1}, {"name", "good"}, {"version", "1.0"}};
    struct bad_case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    // Builds a case with one package folder "p" that has the given members and one file to ship.
    auto one = [](json members) {
        return [members](const fs::path& dir) {
            tools_test::write_package_source(dir, "p", members, {{"p/a.f90", "x"}});
        };
    };
    const std::vector<bad_case> cases = {
        {"missing name", one({{"_id", 1}})},
        {"empty name", one(member(good, "name", ""))},
        {"id that is not an integer", one(member(good, "_id", "1"))},
        {"misspelt member", one(member(good, "platforms", json::array({"x64"})))},
        {"archive path with ..", one(member(good, "url", "package/../../escape.zip"))},
        {"absolute archive path", one(member(good, "url", "/tmp/escape.zip"))},
        {"archive over the index", one(member(good, "url", "package/index.json"))},
        {"archive over the accounts", one(member(good, "url", "users.json"))},
        {"restricted that is not a boolean", one(member(good, "restricted", "yes"))},
        {"metadata that is not JSON",
         [](const fs::path& dir) {
             testing_support::write_file(dir / "p/package.json", "{ not json");
             testing_support::write_file(dir / "p/files/a", "x");
         }},
        {"no files to ship",
         [&](const fs::path& dir) { testing_support::write_file(dir / "p/package.json", good.dump()); }},
        {"a link among the files",
         [&](const fs::path& dir) {
             tools_test::write_package_source(dir, "p", good, {{"a", "x"}});
             // A symbolic link inside files/ must make the whole source fail.
             fs::create_symlink("/etc/hostname", dir / "p/files/link");
         }},
        {"duplicate id",
         [&](const fs::path& dir) {
             tools_test::write_package_source(dir, "p", good, {{"a", "x"}});
             tools_test::write_package_source(dir, "q", member(good, "name", "other"), {{"a", "x"}});
         }},
        {"duplicate archive path",
         [&](const fs::path& dir) {
             tools_test::write_package_source(dir, "p", member(good, "url", "a.zip"), {{"a", "x"}});
             tools_test::write_package_source(
                 dir, "q", member(member(good, "_id", 2), "url", "a.zip"), {{"a", "x"}});
         }},
        {"account digest that is not hex MD5",
         [&](const fs::path& dir) {
             tools_test::write_package_source(dir, "p", good, {{"a", "x"}});
             // The account's digest is the word "secret", not 32 hex digits.
             testing_support::write_file(dir / "users.json", R"({"a@b.c": "secret"})");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scoped_temp_dir tmp;
        c.make(tmp.path() / "src");
        auto r = testing_support::run_program({testing_support::repo_binary().string(), "build",
                                               (tmp.path() / "src").string(),
                                               (tmp.path() / "out").string()});
        EXPECT_NE(r.exit_code, 0);
        EXPECT_FALSE(r.err.empty());
        EXPECT_FALSE(fs::exists(tmp.path() / "out/public/package/index.json"));
        // These look for files that the ".." and absolute url cases would create outside
        // out/public.
        EXPECT_FALSE(fs::exists(tmp.path() / "escape.zip"));
        EXPECT_FALSE(fs::exists("/tmp/escape.zip"));
    }
}

// The demo repository that the build serves: every feature the demo promises.
TEST(demo_repository, builds_with_template_chain_conflict_restriction_and_account) {
    scoped_temp_dir tmp;
    const fs::path out = tmp.path() / "repo";
    // This builds from the demo source folder that is set when the project is configured.
    ASSERT_TRUE(testing_support::build_repository(CVPM_DEMO_SOURCE_DIR, out));
    json index = read_json(out / "public/package/index.json");
    ASSERT_TRUE(index.is_array());
    ASSERT_GE(index.size(), 5u);

    // Records are stored by id so that dependencies and conflicts can be looked up.
    std::map<int, json> by_id;
    for (const auto& rec : index) {
        by_id[rec["_id"].get<int>()] = rec;
        EXPECT_TRUE(tools_test::unzip_accepts(out / "public" / rec["url"].get<std::string>())) << rec["name"];
    }

    // A chain of at least three: some package needs one that needs another.
    int longest = 0;
    // Gives the number of dependency links in the longest chain from id. For A needing B and B
    // needing C, where C has no dependencies: depth(C) is 0, depth(B) is 1 and depth(A) is 2. The
    // guard stops at 50 levels so a dependency cycle still ends.
    std::function<int(int, int)> depth = [&](int id, int guard) -> int {
        // An id not in the index counts as 0, so a dangling reference does not lengthen a chain.
        if (guard > 50 || !by_id.count(id) || !by_id[id].contains("dependencies")) return 0;
        int d = 0;
        for (const auto& dep : by_id[id]["dependencies"])
            d = std::max(d, 1 + depth(dep.get<int>(), guard + 1));
        return d;
    };
    for (const auto& [id, rec] : by_id) longest = std::max(longest, depth(id, 0));
    EXPECT_GE(longest, 2);

    // A pair that names each other as conflicts.
    bool mutual_conflict = false;
    for (const auto& [id, rec] : by_id)
        for (const auto& other : rec.value("conflicts", json::array())) {
            // by_id's operator[] would insert a missing id, so count is checked first.
            auto back = by_id.count(other.get<int>())
                            ? by_id[other.get<int>()].value("conflicts", json::array())
                            : json::array();
            if (std::find(back.begin(), back.end(), json(id)) != back.end()) mutual_conflict = true;
        }
    EXPECT_TRUE(mutual_conflict);

    // A template whose project carries all three kinds of flags, in a package
    // that lists platforms (the flags database skips packages without).
    bool template_found = false;
    for (const auto& rec : index) {
        fs::path zip = out / "public" / rec["url"].get<std::string>();
        for (const auto& entry : tools_test::zip_entries(zip)) {
            // Only .json entries under a templates/ folder are treated as templates.
            if (entry.find("/templates/") == std::string::npos ||
                entry.size() < 5 || entry.substr(entry.size() - 5) != ".json")
                continue;
            // With a null callback and exceptions off, bad JSON gives a discarded value instead of
            // throwing, so the ASSERT reports it against the entry.
            json tpl = json::parse(tools_test::zip_entry(zip, entry), nullptr, false);
            ASSERT_TRUE(tpl.is_object() && tpl["json"].is_string()) << entry;
            // The template's "json" member holds the project as text, so it is parsed a second
            // time.
            json project = json::parse(tpl["json"].get<std::string>(), nullptr, false);
            ASSERT_TRUE(project.is_object()) << entry;
            const json& opts = project["Options"];
            for (const char* key : {"Fortran Flags", "C Flags", "Link Flags"})
                EXPECT_FALSE(opts.value(key, "").empty()) << entry << " " << key;
            // The package holding the template must list platforms.
            EXPECT_TRUE(rec.contains("platform"));
            template_found = true;
        }
    }
    EXPECT_TRUE(template_found);

    json restricted = read_json(out / "restricted.json");
    // Exactly one demo package is restricted, and its listed path must be an archive that was
    // really written.
    ASSERT_EQ(restricted.size(), 1u);
    EXPECT_TRUE(fs::exists(out / "public" / restricted[0].get<std::string>()));
    // The demo account's digest is the MD5 of the address followed by the password "demo".
    EXPECT_EQ(read_json(out / "users.json")["demo@example.com"],
              tool_common::md5_hex("demo@example.comdemo"));
}

}  // namespace
