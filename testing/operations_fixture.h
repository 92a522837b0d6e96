#pragma once
// Test support for operations: a temporary home, a repository served by a
// real cvpm-server, and a report callback that records what it is told.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "operations/operations.h"
#include "testing/repository_fixture.h"
#include "testing/temp_env.h"
#include "testing/test_server.h"

namespace testing_support {

struct recorded_report {
    std::vector<std::pair<int, std::string>> lines;
    std::string reason;  // the operation's result's reason
    void operator()(operations::report_kind kind, const std::string& text) { lines.emplace_back(kind, text); }
    std::vector<std::string> of_kind(int kind) const {
        std::vector<std::string> out;
        for (auto& [k, t] : lines)
            if (k == kind) out.push_back(t);
        return out;
    }
};

class operations_fixture : public ::testing::Test {
protected:
    temp_home home;
    repository repo{home.root() / "work"};
    std::unique_ptr<test_server> server;

    // Builds the repository, (re)starts the server and points the settings at it.
    void serve();
    // Runs an operation and returns what it reported.
    recorded_report run(operations::op_code op, std::optional<std::string> name = std::nullopt);
    std::filesystem::path package_dir() const { return home.package_dir(); }
};

}  // namespace testing_support
