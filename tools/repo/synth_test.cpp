// cvpm-repo synth: the shape the benchmarks rely on.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "testing/temp_env.h"
#include "testing/test_server.h"
#include "tools/common/md5_hex.h"
#include "tools/tools_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::run_program;
using testing_support::scoped_temp_dir;

// Runs the built tool as a child process with "synth", the output folder, then the given flags, so
// options are passed exactly as on the command line.
testing_support::program_result synth(const fs::path& out, std::vector<std::string> args) {
    std::vector<std::string> argv = {testing_support::repo_binary().string(), "synth",
                                     out.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

TEST(synth, repository_has_the_requested_catalogue_closure_and_archive_sizes) {
    scoped_temp_dir tmp;
    const fs::path out = tmp.path() / "repo";
    auto r = synth(out, {"--packages", "60", "--closure", "12", "--files", "4", "--file-size",
                         "40000", "--large", "2", "--large-size", "300000", "--seed", "7"});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // The index is read from the published folder public below out, where synth writes it.
    json index = tools_test::read_json(out / "public/package/index.json");
    ASSERT_TRUE(index.is_array());
    ASSERT_EQ(index.size(), 60u);

    std::map<int, json> by_id;
    std::set<std::string> names;
    for (const auto& rec : index) {
        SCOPED_TRACE(rec.dump());
        EXPECT_TRUE(by_id.emplace(rec["_id"].get<int>(), rec).second) << "duplicate id";
        EXPECT_TRUE(names.insert(rec["name"].get<std::string>()).second) << "duplicate name";
        // These bounds mirror base_members: a description of at least 200 characters, 1 to 4 tags
        // and a date of three numbers.
        EXPECT_GE(rec["description"].get<std::string>().size(), 200u);
        EXPECT_FALSE(rec["tags"].empty());
        EXPECT_EQ(rec["date"].size(), 3u);
        EXPECT_TRUE(tools_test::unzip_accepts(out / "public" / rec["url"].get<std::string>()));
    }

    // Every dependency exists and the graph has no cycle, so any closure walk ends.
    std::map<int, int> state;  // 1 visiting, 2 done
    // Depth-first search; reaching a node still marked 1 means a cycle back into the current path.
    std::function<bool(int)> acyclic = [&](int id) {
        if (state[id] == 1) return false;
        if (state[id] == 2) return true;
        state[id] = 1;
        // value() treats a record without dependencies as having none.
        for (const auto& d : by_id[id].value("dependencies", json::array())) {
            EXPECT_TRUE(by_id.count(d.get<int>())) << id << " needs missing " << d;
            if (by_id.count(d.get<int>()) && !acyclic(d.get<int>())) return false;
        }
        state[id] = 2;
        return true;
    };
    for (const auto& [id, rec] : by_id) EXPECT_TRUE(acyclic(id)) << id;

    // closure-root needs exactly 12 other packages, directly or not.
    int root = -1;
    for (const auto& [id, rec] : by_id)
        if (rec["name"] == "closure-root") root = id;
    ASSERT_NE(root, -1);
    std::set<int> closure;
    std::vector<int> todo = {root};
    // Iterative walk over everything reachable from the root; insert's .second stops a shared
    // package from being expanded twice.
    while (!todo.empty()) {
        int id = todo.back();
        todo.pop_back();
        for (const auto& d : by_id[id].value("dependencies", json::array()))
            if (closure.insert(d.get<int>()).second) todo.push_back(d.get<int>());
    }
    // 12 is --closure: ids 2..13, reached through the tree and any extra leaf edges.
    EXPECT_EQ(closure.size(), 12u);
    EXPECT_FALSE(closure.count(root));

    // Closure archives carry about --file-size bytes in --files files plus a
    // template; large archives carry --large-size bytes.
    closure.insert(root);
    int large = 0;
    for (const auto& [id, rec] : by_id) {
        fs::path zip = out / "public" / rec["url"].get<std::string>();
        auto size = fs::file_size(zip);
        if (closure.count(id)) {
            // Stored entries keep the size at or above the 40000 payload bytes; the 4096 margin
            // covers headers, the template and the central directory.
            EXPECT_GE(size, 40000u);
            EXPECT_LE(size, 40000u + 4096u);
            auto entries = tools_test::zip_entries(zip);
            // Four source parts plus one template.
            EXPECT_EQ(entries.size(), 5u);
            EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                                    [](const std::string& e) {
                                        return e.find("/templates/") != std::string::npos;
                                    }),
                      1);
        } else if (size >= 300000u) {
            EXPECT_LE(size, 300000u + 4096u);
            ++large;
        } else {
            EXPECT_LT(size, 10000u);
        }
    }
    EXPECT_EQ(large, 2);

    EXPECT_EQ(tools_test::read_json(out / "users.json")["bench@example.com"],
              tool_common::md5_hex("bench@example.combench"));
}

// The same seed must give byte-identical index text, and a different seed different text.
TEST(synth, the_seed_decides_the_repository) {
    scoped_temp_dir tmp;
    const std::vector<std::string> shape = {"--packages", "30", "--closure", "5",
                                            "--files",    "2",  "--file-size", "1000"};
    auto with_seed = [&](const char* dir, const char* seed) {
        auto args = shape;
        args.insert(args.end(), {"--seed", seed});
        EXPECT_EQ(synth(tmp.path() / dir, args).exit_code, 0);
        return testing_support::read_file(tmp.path() / dir / "public/package/index.json");
    };
    std::string a = with_seed("a", "5"), b = with_seed("b", "5"), c = with_seed("c", "6");
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

// Five packages cannot hold a root plus 10 closure packages, so the run must fail before any index
// is written.
TEST(synth, a_closure_larger_than_the_catalogue_is_refused) {
    scoped_temp_dir tmp;
    auto r = synth(tmp.path() / "repo", {"--packages", "5", "--closure", "10", "--files", "1",
                                         "--file-size", "10"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_FALSE(fs::exists(tmp.path() / "repo/public/package/index.json"));
}

}  // namespace
