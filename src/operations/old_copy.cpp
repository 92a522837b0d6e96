#include "operations/old_copy.h"

#include <cstdio>
#include <filesystem>

#include "config/config.h"
#include "config/futil.h"
#include "packages/local_database.h"

namespace old_copy {

namespace fs = std::filesystem;

namespace {

fs::path root() { return fs::path(config::get_base_directory()); }

// A listed path as a path relative to the package directory, or nothing when
// it lies outside it (such files are not the package's to move).
std::optional<fs::path> relative_inside(const std::string& listed) {
    const fs::path rel = fs::path(listed).lexically_normal().lexically_relative(root().lexically_normal());
    if (rel.empty() || *rel.begin() == ".." || rel.is_absolute() || *rel.begin() == "data") return std::nullopt;
    return rel;
}

bool move(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    return std::rename(from.c_str(), to.c_str()) == 0;
}

void remove_empty_parents(fs::path folder, const fs::path& stop) {
    std::error_code ec;
    while (folder != stop && folder.string().size() > stop.string().size()) {
        if (!fs::remove(folder, ec) || ec) break;
        folder = folder.parent_path();
    }
}

}  // namespace

bool set_aside(std::int32_t id, const std::string& backup_rel) {
    const fs::path backup = root() / backup_rel;
    std::error_code ec;
    fs::create_directories(backup / "files", ec);
    const std::string list = config::get_installed_files_list(id);
    for (const auto& listed : local_database::get_installed_files_for_package(id)) {
        const auto rel = relative_inside(listed);
        if (!rel) continue;
        const fs::path from = root() / *rel;
        if (!fs::exists(fs::symlink_status(from, ec))) continue;
        if (!move(from, backup / "files" / *rel)) {
            put_back(id, backup_rel);
            return false;
        }
        remove_empty_parents(from.parent_path(), root().parent_path());
    }
    if (futil::file_exists(list) && !move(list, backup / "list.lst")) {
        put_back(id, backup_rel);
        return false;
    }
    futil::sync_directory(backup.string());
    return true;
}

void put_back(std::int32_t id, const std::string& backup_rel) {
    const fs::path backup = root() / backup_rel;
    std::error_code ec;
    if (!fs::exists(backup, ec)) return;
    const fs::path files = backup / "files";
    if (fs::exists(files, ec)) {
        for (auto it = fs::recursive_directory_iterator(files, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_directory() && !it->is_symlink()) continue;
            move(it->path(), root() / fs::relative(it->path(), files));
        }
    }
    if (fs::exists(backup / "list.lst", ec)) move(backup / "list.lst", config::get_installed_files_list(id));
    discard(backup_rel);
}

void discard(const std::string& backup_rel) {
    std::error_code ec;
    fs::remove_all(root() / backup_rel, ec);
}

}  // namespace old_copy
