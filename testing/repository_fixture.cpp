/*
 * Turns test_package records into a built package repository. add keeps packages in a map keyed by
 * id. build writes each package as a source folder holding package.json and a files tree, then
 * runs cvpm-repo into repo_dir(). When publish_digests is false, it also strips the sha256 fields
 * from the published index.
 */
#include "testing/repository_fixture.h"

#include <nlohmann/json.hpp>

#include "testing/temp_env.h"
#include "testing/test_server.h"

namespace testing_support {

namespace fs = std::filesystem;

std::string template_json(const std::string& fortran, const std::string& c, const std::string& link) {
    nlohmann::json project = {{"Options", {{"Fortran Flags", fortran}, {"C Flags", c}, {"Link Flags", link}}}};
    // The project is serialised to a string and nested under "json", so the result is JSON that
    // holds JSON text.
    return nlohmann::json{{"json", project.dump()}}.dump();
}

repository::repository(fs::path work_dir) : work_(std::move(work_dir)) {}

void repository::add(const test_package& pkg) { packages_[pkg.id] = pkg; }

fs::path repository::archive_path(const test_package& pkg) const {
    // A package with its own url lands at that path under published_dir(); otherwise it goes to
    // package/archives/NAME-VERSION.zip, for example alpha-1.0.zip.
    if (!pkg.url.empty()) return published_dir() / pkg.url;
    return published_dir() / "package" / "archives" / (pkg.name + "-" + pkg.version + ".zip");
}

// at throws std::out_of_range for an id that was never added or was removed.
fs::path repository::archive_path(int id) const { return archive_path(packages_.at(id)); }

bool repository::build() {
    const fs::path src = work_ / "sources";
    std::error_code ec;
    // Old sources and output are removed first so a package dropped with remove does not linger;
    // errors such as a missing folder are ignored.
    fs::remove_all(src, ec);
    for (const auto& [id, pkg] : packages_) {
        nlohmann::ordered_json meta;
        meta["_id"] = pkg.id;
        meta["name"] = pkg.name;
        meta["version"] = pkg.version;
        meta["description"] = pkg.description.empty() ? "The " + pkg.name + " package." : pkg.description;
        meta["homepage"] = pkg.homepage;
        meta["date"] = pkg.date;
        meta["license"] = 1;
        if (pkg.platforms) meta["platform"] = *pkg.platforms;
        if (pkg.depends) meta["dependencies"] = *pkg.depends;
        if (pkg.conflicts) meta["conflicts"] = *pkg.conflicts;
        if (pkg.restricted) meta["restricted"] = true;
        if (!pkg.url.empty()) meta["url"] = pkg.url;
        // Source folders are named ID-NAME, for example 1-alpha.
        const fs::path folder = src / (std::to_string(pkg.id) + "-" + pkg.name);
        write_file(folder / "package.json", meta.dump(2));
        fs::create_directories(folder / "files");
        for (const auto& [path, content] : pkg.files) write_file(folder / "files" / path, content);
    }
    fs::remove_all(repo_dir(), ec);
    if (!build_repository(src, repo_dir())) return false;
    if (!publish_digests) {
        const fs::path index_file = published_dir() / "package" / "index.json";
        auto index = nlohmann::json::parse(read_file(index_file));
        for (auto& record : index) record.erase("sha256");
        write_file(index_file, index.dump(2));
        // The compressed copy of the index is removed so only the edited index is published.
        fs::remove(published_dir() / "package" / "index.json.gz", ec);
    }
    return true;
}

}  // namespace testing_support
