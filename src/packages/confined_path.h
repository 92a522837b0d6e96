#pragma once
// Where a line of an installed-files list may be acted on.
//
// The lists are plain text in the user's folder, so a damaged or planted list
// (or a link that someone made inside the package directory) must never turn a
// removal, the set-aside step of an upgrade, the undoing of an interrupted
// installation or a dry-run listing into the loss of a file elsewhere. All of
// them ask this one function, so they agree on what is a package's file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace local_database {

// fs::path(text).lexically_normal().string(), without building a path when
// the text is already in normal form, as nearly every listed path is: the
// owners table of an upgrade spells out thousands of them.
std::string lexically_normal_text(const std::string& text);

// Both paths canonical: true when path is dir or lies below it.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir);

// The package directory with every symbolic link resolved, without a final
// "/"; empty when it cannot be resolved.
std::filesystem::path canonical_package_root();

// The entry a listed path names, with every symbolic link of its folder
// resolved, when that folder lies inside root (canonical_package_root()) but
// not inside its "data" folder, and the entry itself, not followed, is a file
// or a symbolic link. A link is the package's file, never what it points to.
// Nothing otherwise.
std::optional<std::filesystem::path> confined_package_file(const std::string& listed,
                                                           const std::filesystem::path& root);

// The same rule for many listed paths: each folder is resolved once, which is
// most of the cost when a package lists hundreds of files in a few folders.
// Only for the length of one pass over the lists: a folder that changes
// meanwhile (a link put in its place) is not seen again.
class confined_files {
public:
    explicit confined_files(std::filesystem::path root) : root_(std::move(root)) {}
    std::optional<std::filesystem::path> file(const std::string& listed);

private:
    std::filesystem::path root_;
    // Listed folder -> the folder resolved, or nothing when it is not confined.
    std::unordered_map<std::string, std::optional<std::filesystem::path>> folders_;
};

// Which installed packages' lists name each path. Databases written by older
// releases may list one path for two packages; such a path belongs to
// neither alone, so nothing removes it while the other is installed.
class file_owners {
public:
    // Reads the installed-files list of every installed package.
    static file_owners of_installed();
    // An installed package other than id whose list names the path; -1 when
    // there is none.
    std::int32_t other_owner(const std::string& listed, std::int32_t id) const;
    // True when any installed package's list names the path.
    bool listed(const std::string& path) const;

private:
    std::unordered_map<std::string, std::vector<std::int32_t>> owners_;
};

}  // namespace local_database
