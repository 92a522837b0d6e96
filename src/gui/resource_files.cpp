#include "gui/resource_files.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "config/config.h"

namespace gui {

namespace {

namespace fs = std::filesystem;

// Installed layout first: a build tree never has share/cvpm/ beside bin/, and
// an installed prefix may share bin/ with other programs' files.
std::vector<fs::path> candidate_folders(const std::string& program_dir) {
    const fs::path dir(program_dir);
    return {(dir / "../share/cvpm/").lexically_normal(), dir.lexically_normal()};
}

}  // namespace

std::optional<std::string> find_resource_file(const std::string& program_dir, const std::string& name) {
    for (const auto& folder : candidate_folders(program_dir)) {
        std::error_code ec;
        const fs::path file = folder / name;
        if (fs::is_regular_file(file, ec)) return file.string();
    }
    return std::nullopt;
}

std::string resource_file(const std::string& name) {
    const std::string program_dir = config::get_executable_directory();
    if (auto found = find_resource_file(program_dir, name)) return *found;

    // The working screen draws the logo at every step: one line is enough.
    static std::mutex mutex;
    static std::set<std::string> reported;
    const std::lock_guard lock(mutex);
    if (reported.insert(name).second) {
        const auto folders = candidate_folders(program_dir);
        std::fprintf(stderr, "cvpm-gui: cannot find %s in %s or %s; it is not shown\n", name.c_str(),
                     folders[0].string().c_str(), folders[1].string().c_str());
    }
    return {};
}

}  // namespace gui
