/*
 * Keeps package file paths inside the package root. Listed paths are normalised as text, and their
 * folders are resolved once through weakly_canonical. A folder is accepted only inside the root
 * and outside its data folder. file_owners maps each installed package's listed files, normalised
 * the same way, to the ids that list them, so a path can be checked for another owner.
 */
#include "packages/confined_path.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "config/config.h"
#include "packages/local_database.h"

namespace local_database {

namespace fs = std::filesystem;

namespace {

// No empty, "." or ".." part between separators, so normalising changes
// nothing. A leading "//" counts as a doubled separator.
bool already_normal(std::string_view text) {
    // Any "//", leading or not, sends the text to full normalising.
    if (text.find("//") != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        // find returns npos after the last separator, and min turns that into the text's end, so
        // the final part is checked too.
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        if (part == "." || part == "..") return false;
        if (end == text.size()) return true;
        start = end + 1;
    }
}

}  // namespace

std::string lexically_normal_text(const std::string& text) {
    // Text that needs no normalising is returned unchanged, which skips the path parse.
    if (already_normal(text)) return text;
    return fs::path(text).lexically_normal().string();
}

bool is_within(const fs::path& path, const fs::path& dir) {
    const fs::path rel = path.lexically_relative(dir);
    // lexically_relative yields an empty path when the two cannot be related, and a leading ".."
    // when path lies outside dir. A path equal to dir gives "." and counts as within.
    return !rel.empty() && *rel.begin() != "..";
}

fs::path canonical_package_root() {
    std::error_code ec;
    fs::path root = fs::weakly_canonical(config::get_base_directory(), ec);
    // An empty root makes file() refuse every path.
    if (ec) return {};
    // A root spelt with a trailing separator has an empty filename, and dropping it leaves the
    // root ending in its last folder name.
    if (!root.has_filename()) root = root.parent_path();
    return root;
}

std::optional<fs::path> confined_package_file(const std::string& listed, const fs::path& root) {
    // Builds a fresh confined_files, so no folder result is reused across calls.
    return confined_files(root).file(listed);
}

std::optional<fs::path> confined_files::file(const std::string& listed) {
    if (listed.empty() || root_.empty()) return std::nullopt;
    const fs::path p(lexically_normal_text(listed));
    // Only absolute paths that name a file are accepted, and a path ending in ".." is refused.
    if (!p.is_absolute() || !p.has_filename() || p.filename() == "..") return std::nullopt;
    std::error_code ec;
    // Folder results are cached by their parent path text. A new entry starts empty, so a folder
    // that fails the checks stays refused on later lookups.
    auto [it, fresh] = folders_.try_emplace(p.parent_path().string());
    if (fresh) {
        // weakly_canonical resolves links in the existing part of the path, so a folder reached
        // through a link is judged by where it really is.
        fs::path folder = fs::weakly_canonical(p.parent_path(), ec);
        if (!ec && is_within(folder, root_) && !is_within(folder, root_ / "data")) it->second = std::move(folder);
    }
    if (!it->second) return std::nullopt;
    const fs::path target = *it->second / p.filename();
    // symlink_status does not follow a final link, so a listed link is returned as the link
    // itself. Anything other than a regular file or a link, including a missing file, is refused.
    const auto status = fs::symlink_status(target, ec);
    if (ec || !(fs::is_regular_file(status) || fs::is_symlink(status))) return std::nullopt;
    return target;
}

namespace {

// Lists are written as the package directory plus the entry's path, so two
// spellings of one file differ only in "." and "//" parts.
std::string comparable_path(const std::string& listed) { return lexically_normal_text(listed); }

}  // namespace

file_owners file_owners::of_installed() {
    file_owners result;
    for (const auto& entry : load_installed())
        for (const auto& listed : get_installed_files_for_package(entry.id)) {
            // Paths are keyed by their normalised text, so spellings that differ only in "." or
            // "//" share one entry.
            auto& ids = result.owners_[comparable_path(listed)];
            // An id that lists a file twice is recorded once.
            if (std::find(ids.begin(), ids.end(), entry.id) == ids.end()) ids.push_back(entry.id);
        }
    return result;
}

bool file_owners::listed(const std::string& path) const { return owners_.count(comparable_path(path)) != 0; }

// Returns the first recorded owner other than id, or -1 when the path is unlisted or id is its
// only owner.
std::int32_t file_owners::other_owner(const std::string& listed, std::int32_t id) const {
    const auto it = owners_.find(comparable_path(listed));
    if (it == owners_.end()) return -1;
    for (const auto owner : it->second)
        if (owner != id) return owner;
    return -1;
}

}  // namespace local_database
