/*
 * Sorts a package's installed-file paths into three folder lists by file-name ending and ignores
 * every other file. .mod or .smod files go to module folders, .h files to header folders, and .a
 * files or shared libraries to library folders. Each folder is made absolute, normalised, and
 * added only the first time it is seen, so the lists keep first-seen order.
 */
#include "flags/package_folders.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace m_compiler_flags {

namespace {

namespace fs = std::filesystem;

// libNAME.so and the versioned libNAME.so.1.2 a package may ship beside it.
bool is_shared_library(std::string_view name) {
    // Worked cases: "libz.so" and "libz.so.1" match. "x.so.bak" fails because no digit follows
    // ".so.", and "x.so." fails because nothing follows it.
    if (name.ends_with(".so")) return true;
    const auto at = name.find(".so.");
    return at != std::string_view::npos && at + 4 < name.size() &&
           std::isdigit(static_cast<unsigned char>(name[at + 4]));
}

void add_once(std::vector<std::string>& folders, const std::string& folder) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
}

// When fs::absolute fails, the normalised parent of the path as given is used instead, which may
// be relative.
std::string folder_of(const std::string& file) {
    std::error_code ec;
    auto folder = fs::absolute(fs::path(file), ec).lexically_normal().parent_path();
    if (ec) folder = fs::path(file).lexically_normal().parent_path();
    return folder.string();
}

}  // namespace

package_folders folders_of_files(const std::vector<std::string>& files) {
    package_folders out;
    for (const auto& file : files) {
        const std::string name = fs::path(file).filename().string();
        // Only the file name is tested, so dots in folder names never affect which list a file
        // joins.
        if (name.ends_with(".mod") || name.ends_with(".smod"))
            add_once(out.module_folders, folder_of(file));
        else if (name.ends_with(".h"))
            add_once(out.header_folders, folder_of(file));
        else if (name.ends_with(".a") || is_shared_library(name))
            add_once(out.library_folders, folder_of(file));
    }
    return out;
}

}  // namespace m_compiler_flags
