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
#include "packages/local_database.h"
#include "packages/local_database_files.h"

namespace local_database {

namespace fs = std::filesystem;

namespace {

// Both paths canonical: true when path is root or lies below it.
bool is_within(const fs::path& path, const fs::path& root) {
    const fs::path rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

fs::path canonical_root() {
    std::error_code ec;
    fs::path root = fs::weakly_canonical(config::get_base_directory(), ec);
    if (ec) return {};
    if (!root.has_filename()) root = root.parent_path();
    return root;
}

// The path to delete for a listed line, with the links of its folder resolved,
// or nothing when it does not name an entry inside root.
std::optional<fs::path> confined_path(const std::string& listed, const fs::path& root) {
    if (listed.empty()) return std::nullopt;
    const fs::path p = fs::path(listed).lexically_normal();
    if (!p.is_absolute() || !p.has_filename()) return std::nullopt;
    std::error_code ec;
    const fs::path folder = fs::weakly_canonical(p.parent_path(), ec);
    if (ec || !is_within(folder, root)) return std::nullopt;
    return folder / p.filename();
}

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
    const fs::path root = canonical_root();
    if (!root.empty()) {
        for (const auto& listed : detail::read_files_list(list)) {
            const auto target = confined_path(listed, root);
            // The client's own database is never a package's file, whatever a
            // damaged list says.
            if (!target || is_within(target->parent_path(), root / "data")) continue;
            std::error_code ec;
            const auto status = fs::symlink_status(*target, ec);
            if (ec || !(fs::is_regular_file(status) || fs::is_symlink(status))) continue;
            if (!fs::remove(*target, ec) || ec) continue;
            remove_emptied_folders(target->parent_path(), root);
        }
    }
    std::error_code ec;
    fs::remove(list, ec);
}

}  // namespace local_database
