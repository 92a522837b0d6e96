#pragma once
// The cvpm binary driven as a user drives it, against a real server: a
// temporary home, a small repository (mathkit needs blaslite, rival conflicts
// with blaslite) and a cvpm-server on it, with the settings pointing there.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/repository_fixture.h"
#include "testing/temp_env.h"
#include "testing/test_server.h"

namespace cli_testing {

using namespace testing_support;

class cli_test : public ::testing::Test {
protected:
    temp_home home;
    repository repo{home.root() / "work"};
    std::unique_ptr<test_server> server;

    void SetUp() override {
        repo.add({.id = 1, .name = "mathkit", .version = "1.2.0", .date = {2024, 3, 1},
                  .depends = std::vector<int>{2}, .platforms = std::vector<std::string>{"x64"},
                  .files = {{"mathkit/templates/mathkit.json", template_json("-O2", "-DMK", "-lmathkit")},
                            {"mathkit/lib/libmathkit.a", "lib"}}});
        repo.add({.id = 2, .name = "blaslite", .version = "0.9", .files = {{"blaslite/lib/libblas.a", "b"}}});
        repo.add({.id = 3, .name = "rival", .conflicts = std::vector<int>{2}, .files = {{"rival/x", "x"}}});
        ASSERT_TRUE(repo.build());
        write_users_file(repo.repo_dir() / "users.json", {{"me@example.com", md5_of("me@example.comgood")}});
        server = std::make_unique<test_server>(repo.repo_dir());
        ASSERT_EQ(cvpm({"config", "set", "server", server->base_url()}).exit_code, 0);
    }

    static std::string md5_of(const std::string& s) {
        auto r = run_program({"sh", "-c", "printf '%s' \"$0\" | md5sum | cut -c1-32", s});
        return r.out.substr(0, 32);
    }

    static program_result cvpm(std::vector<std::string> args) {
        args.insert(args.begin(), CVPM_CLI_BINARY);
        return run_program(args);
    }
    // cvpm with environment variables set ("NAME=value") or removed ("-u", "NAME").
    static program_result cvpm_with_env(std::vector<std::string> env, const std::vector<std::string>& args) {
        env.insert(env.begin(), "env");
        env.push_back(CVPM_CLI_BINARY);
        env.insert(env.end(), args.begin(), args.end());
        return run_program(env);
    }
    // cvpm with text on its standard input.
    static program_result cvpm_with_input(const std::string& input, const std::string& args) {
        return run_program({"sh", "-c", "printf '%s\\n' \"$0\" | " + std::string(CVPM_CLI_BINARY) + " " + args, input});
    }

    // Every file below the temporary home's settings and data folders with
    // its content, and every folder: what a failed command must leave as it was.
    std::map<std::string, std::string> disk() const {
        std::map<std::string, std::string> seen;
        for (const auto& top : {home.config_home(), home.data_home()}) {
            if (!std::filesystem::exists(top)) continue;
            for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
                const auto rel = std::filesystem::relative(e.path(), home.root()).string();
                seen[rel] = e.is_regular_file() ? read_file(e.path()) : std::string("(folder)");
            }
        }
        return seen;
    }

    // The last line of a text that ends with a line end.
    static std::string last_line(const std::string& text) {
        if (text.empty()) return {};
        const auto end = text.back() == '\n' ? text.size() - 1 : text.size();
        const auto start = text.rfind('\n', end == 0 ? 0 : end - 1);
        return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
    }
};

}  // namespace cli_testing
