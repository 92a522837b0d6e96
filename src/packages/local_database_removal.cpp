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
#include <system_error>

#include "config/config.h"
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

}  // namespace

void delete_installed_files_for_package(std::int32_t id) {
    // Taken once: asking for the path again would recreate a folder that the
    // removal has just emptied.
    const std::string list = config::get_installed_files_list(id);
    delete_package_files(id, detail::read_files_list(list));
    std::error_code ec;
    fs::remove(list, ec);
}

void delete_package_files(std::int32_t id, const std::vector<std::string>& files) {
    const fs::path root = canonical_package_root();
    if (root.empty()) return;
    // A file that another installed package also lists stays: removing it
    // would break that package, which would still count as installed.
    const auto owners = file_owners::of_installed();
    for (const auto& listed : files) {
        if (owners.other_owner(listed, id) >= 0) continue;
        const auto target = confined_package_file(listed, root);
        if (!target) continue;
        std::error_code ec;
        if (!fs::remove(*target, ec) || ec) continue;
        remove_emptied_folders(target->parent_path(), root);
    }
}

}  // namespace local_database
