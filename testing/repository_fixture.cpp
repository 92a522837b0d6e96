#include "testing/repository_fixture.h"

#include <nlohmann/json.hpp>

#include "testing/temp_env.h"
#include "testing/test_server.h"

namespace testing_support {

namespace fs = std::filesystem;

std::string template_json(const std::string& fortran, const std::string& c, const std::string& link) {
    nlohmann::json project = {{"Options", {{"Fortran Flags", fortran}, {"C Flags", c}, {"Link Flags", link}}}};
    return nlohmann::json{{"json", project.dump()}}.dump();
}

repository::repository(fs::path work_dir) : work_(std::move(work_dir)) {}

void repository::add(const package_spec& spec) { packages_[spec.id] = spec; }

fs::path repository::archive_path(const package_spec& spec) const {
    if (!spec.url.empty()) return repo_dir() / spec.url;
    return repo_dir() / "package" / "archives" / (spec.name + "-" + spec.version + ".zip");
}

fs::path repository::archive_path(int id) const { return archive_path(packages_.at(id)); }

bool repository::build() {
    const fs::path src = work_ / "sources";
    std::error_code ec;
    fs::remove_all(src, ec);
    for (const auto& [id, spec] : packages_) {
        nlohmann::ordered_json meta;
        meta["_id"] = spec.id;
        meta["name"] = spec.name;
        meta["version"] = spec.version;
        meta["description"] = spec.description.empty() ? "The " + spec.name + " package." : spec.description;
        meta["homepage"] = spec.homepage;
        meta["date"] = spec.date;
        meta["license"] = 1;
        if (spec.platforms) meta["platform"] = *spec.platforms;
        if (spec.depends) meta["dependencies"] = *spec.depends;
        if (spec.conflicts) meta["conflicts"] = *spec.conflicts;
        if (spec.restricted) meta["restricted"] = true;
        if (!spec.url.empty()) meta["url"] = spec.url;
        const fs::path folder = src / (std::to_string(spec.id) + "-" + spec.name);
        write_file(folder / "package.json", meta.dump(2));
        fs::create_directories(folder / "files");
        for (const auto& [path, content] : spec.files) write_file(folder / "files" / path, content);
    }
    fs::remove_all(repo_dir(), ec);
    return build_repository(src, repo_dir());
}

}  // namespace testing_support
