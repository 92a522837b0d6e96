// Removal of a package's installed files.
//
// The installed-files list is plain text in the user's folder: a damaged or
// hand-edited list must not turn a package removal into the deletion of
// arbitrary files. So a listed path is deleted only when it names a file or a
// symbolic link whose folder, with every symbolic link in it resolved, lies
// inside the package directory. A link is removed itself, never what it
// points to; folders are never deleted because they are listed, only when the
// removal left them empty.
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>
#include <system_error>

#include "config/config.h"
#include "config/futil.h"
#include "packages/confined_path.h"
#include "packages/local_database.h"
#include "packages/local_database_files.h"

namespace local_database {

namespace fs = std::filesystem;

namespace {

void remove_emptied_folders(fs::path folder, const fs::path& root) {
    const fs::path data = root / "data";
    std::error_code ec;
    while (folder != root && folder != data && is_within(folder, root)) {
        // Fails, and ends the climb, at the first folder that is not empty.
        if (!fs::remove(folder, ec) || ec) break;
        folder = folder.parent_path();
    }
}

// files: each package's full listed paths.
void delete_files_of(const std::vector<std::pair<std::int32_t, std::vector<std::string>>>& files) {
    const fs::path root = canonical_package_root();
    if (root.empty()) return;
    // A file that another installed package also lists stays: removing it
    // would break that package, which would still count as installed.
    const auto owners = file_owners::of_installed();
    confined_files confined(root);
    std::vector<fs::path> targets;
    for (const auto& [id, listed_files] : files)
        for (const auto& listed : listed_files) {
            if (owners.other_owner(listed, id) >= 0) continue;
            if (auto target = confined.file(listed)) targets.push_back(std::move(*target));
        }
    std::vector<std::string> paths;
    paths.reserve(targets.size());
    for (const auto& t : targets) paths.push_back(t.string());
    const auto removed = futil::remove_files(paths);
    std::set<fs::path> emptied;
    for (std::size_t k = 0; k < targets.size(); ++k)
        if (removed[k]) emptied.insert(targets[k].parent_path());
    // Deepest first, so that a folder is tried after the folders inside it.
    for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) remove_emptied_folders(*it, root);
}

}  // namespace

void delete_installed_files_for_package(std::int32_t id) { delete_installed_files_for_packages({id}); }

void delete_installed_files_for_packages(const std::vector<std::int32_t>& ids) {
    // Each list's path taken once: asking for it again would recreate a
    // folder that the removal has just emptied.
    std::vector<std::string> lists;
    std::vector<std::pair<std::int32_t, std::vector<std::string>>> files;
    for (const auto id : ids) {
        lists.push_back(config::get_installed_files_list(id));
        files.emplace_back(id, detail::read_files_list(lists.back()));
    }
    delete_files_of(files);
    for (std::size_t k = 0; k < lists.size(); ++k) {
        detail::forget_list(ids[k]);
        std::error_code ec;
        fs::remove(lists[k], ec);
    }
}

void delete_package_files(std::int32_t id, const std::vector<std::string>& files) { delete_files_of({{id, files}}); }

}  // namespace local_database
