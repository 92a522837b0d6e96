#pragma once
// Test support: a package repository made on the fly. Package sources are
// written into a temporary folder, built with cvpm-repo into real zip
// archives and an index, and served by a real cvpm-server.
//
//   testing_support::repository repo(dir.path());
//   repo.add({.id = 1, .name = "alpha", .files = {{"alpha/readme.txt", "hi"}}});
//   ASSERT_TRUE(repo.build());
//   testing_support::test_server server(repo.repo_dir());
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct test_package {
    int id = 0;
    std::string name;
    std::string version = "1.0";
    std::array<int, 3> date{2024, 1, 1};
    std::optional<std::vector<int>> depends;
    std::optional<std::vector<int>> conflicts;
    std::optional<std::vector<std::string>> platforms;
    bool restricted = false;
    std::string homepage;
    std::string description;
    std::map<std::string, std::string> files;  // path inside the archive -> content
    std::string url{};  // archive path in the repository; "" for cvpm-repo's default
};

// A template file as packages ship it, with the given flags.
std::string template_json(const std::string& fortran, const std::string& c, const std::string& link);

class repository {
public:
    explicit repository(std::filesystem::path work_dir);
    // Adds or replaces (same id) a package.
    void add(const test_package& pkg);
    // Takes a package out of the next build, as a server that drops it.
    void remove(int id) { packages_.erase(id); }
    // Builds the repository into repo_dir(); true when cvpm-repo succeeded.
    bool build();
    // False: the index carries no archive digests, as an older server's does.
    // Tests that serve a hostile archive in place of a built one need that,
    // or the digest check would refuse it before the checks they are about.
    bool publish_digests = true;
    std::filesystem::path repo_dir() const { return work_ / "repo"; }
    // The part of repo_dir() that a web server publishes: index and archives.
    std::filesystem::path published_dir() const { return repo_dir() / "public"; }
    // Where the archive of a package lands in the repository.
    std::filesystem::path archive_path(const test_package& pkg) const;
    std::filesystem::path archive_path(int id) const;

private:
    std::filesystem::path work_;
    std::map<int, test_package> packages_;
};

}  // namespace testing_support
