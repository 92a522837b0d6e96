/*
 * Fixture and helpers shared by the local database tests. database_test keeps a
 * testing_support::temp_home for each test's lifetime, loads the configuration, and reads the data
 * and base directories from config. It also lists the ids in the index and the registry.
 * make_package builds complete records. file_size_limit caps how far the process may grow a file,
 * to simulate a full disk.
 */
#pragma once
// Shared by the local database tests: a fresh package directory per test and
// small record builders.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "packages/local_database.h"
#include "testing/temp_env.h"

namespace local_database_testing {

inline package_info::package make_package(std::int32_t id, std::int32_t year, std::int32_t month,
                                          std::int32_t day, const std::string& version,
                                          const std::string& name = "") {
    package_info::package p;
    p.id = id;
    p.date = {year, month, day};
    p.version = version;
    // An empty name gives "pkg" plus the id, e.g. id 5 gives "pkg5".
    p.name = name.empty() ? "pkg" + std::to_string(id) : name;
    p.description = "";
    p.homepage = "";
    p.url = "";
    return p;
}

inline std::vector<std::int32_t> ids_of(const std::vector<package_info::bare_package>& entries) {
    std::vector<std::int32_t> ids;
    for (const auto& e : entries) ids.push_back(e.id);
    return ids;
}

class database_test : public ::testing::Test {
protected:
    // Members are built before the constructor body, so home already exists when the configuration
    // is loaded.
    database_test() { config::load_config(); }

    std::filesystem::path data_dir() const { return config::get_package_data_directory(); }
    std::filesystem::path base_dir() const { return config::get_base_directory(); }
    std::vector<std::int32_t> ids_of_index() const {
        return ids_of(local_database::load_available_index());
    }
    std::vector<std::int32_t> ids_of_registry() const { return ids_of(local_database::load_installed()); }
    std::string read(const std::filesystem::path& p) const { return testing_support::read_file(p); }
    void write(const std::filesystem::path& p, const std::string& content) const {
        std::filesystem::create_directories(p.parent_path());
        testing_support::write_file(p, content);
    }

    testing_support::temp_home home;
};

// While alive, no file of this process may grow beyond `bytes`: a write past
// that fails the way it fails on a full disk, part-way through the file.
class file_size_limit {
public:
    // The old limits are saved first so the destructor can put them back.
    explicit file_size_limit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
        // process.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = old_;
        // Only the soft limit is lowered; the hard limit stays, so the old soft limit can be
        // restored.
        lower.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~file_size_limit() {
        // The limit is restored before the handler, so no write can meet the low limit with the
        // default handler back in place.
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    // Copying is deleted so that the saved limit and handler are restored exactly once.
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

}  // namespace local_database_testing
