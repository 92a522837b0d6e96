#pragma once
// Test support for the flags module: packages "installed" straight into the
// local database of a temporary home (record, registry entry, file list and
// the files themselves), without a server or an archive.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "packages/local_database.h"
#include "testing/temp_env.h"

namespace flags_test {

// A project template as packages ship it: the project is a JSON text inside
// the "json" member.
inline std::string template_text(const std::string& fortran, const std::string& c, const std::string& link) {
    const nlohmann::json options = {{"Fortran Flags", fortran}, {"C Flags", c}, {"Link Flags", link}};
    return nlohmann::json{{"json", nlohmann::json{{"Options", options}}.dump()}}.dump();
}

struct installed_spec {
    std::int32_t id = 0;
    std::string name;
    std::optional<std::vector<std::int32_t>> depends{};
    std::vector<std::string> files{};  // paths below the package directory
    std::string template_json{};       // written as <name>/templates/t.json when not empty
    std::optional<std::vector<std::string>> platforms = std::vector<std::string>{"x64"};
    std::string description{};
    bool installed = true;  // false: only in the catalogue
};

struct fixture : ::testing::Test {
    testing_support::temp_home home;
    std::vector<package_info::package> available;

    void SetUp() override { config::load_config(); }

    std::string root() const { return config::get_base_directory(); }

    void add(const installed_spec& s) {
        package_info::package p;
        p.id = s.id;
        p.name = s.name;
        p.version = "1." + std::to_string(s.id);
        p.date = {2024, 1, 1};
        p.depends = s.depends;
        p.description = s.description;
        p.platforms = s.platforms;
        available.push_back(p);
        ASSERT_TRUE(local_database::save_available(available));
        if (!s.installed) return;
        std::vector<std::string> paths;
        for (const auto& rel : s.files) {
            testing_support::write_file(root() + rel, "x");
            paths.push_back(root() + rel);
        }
        if (!s.template_json.empty()) {
            const auto t = root() + s.name + "/templates/t.json";
            testing_support::write_file(t, s.template_json);
            paths.push_back(t);
        }
        ASSERT_TRUE(local_database::save_installed_files_for_package(s.id, paths));
        ASSERT_TRUE(local_database::mark_installed(p));
    }
};

}  // namespace flags_test
