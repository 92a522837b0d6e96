/*
 * Turns a source folder of package folders into a repository folder. Package folders are read in
 * sorted order, with hidden ones skipped. A package is refused if it reuses another's id, name or
 * archive path, or if its archive path is reserved for the server; the first bad folder stops the
 * build. Packages with a build step are compiled in a temporary folder, which is removed once
 * their archives exist. Then come the archives, the restricted list and the accounts, and last the
 * index with each archive's SHA-256 and its gzip copy, so an index that exists always names
 * archives that are in place.
 */
#include "tools/repo/repository_builder.h"

#include <stdlib.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <nlohmann/json.hpp>

#include "tools/common/output_file.h"
#include "tools/common/repository_layout.h"
#include "tools/common/sha256_hex.h"
#include "tools/repo/gzip_text.h"
#include "tools/repo/package_build.h"
#include "tools/repo/package_source.h"
#include "tools/repo/zip_writer.h"

namespace repo_tool {

namespace fs = std::filesystem;

namespace {

// Paths that the server answers itself or never serves; an archive there
// would be unreachable or would replace the server's configuration.
bool is_reserved_path(const std::string& url) {
    using namespace tool_common;
    // The last test is a prefix check: rfind from position 0 only matches at the start, so
    // "account/x.zip" is reserved but "my/account/x.zip" is not.
    return url == index_path || url == index_gz_path || url == restricted_list_path ||
           url == users_path || url.rfind("account/", 0) == 0;
}

// Entries go into the archive in the order of pkg.files, which is sorted by entry name. Each entry
// gets the package's date as its time, so the same source always gives the same bytes. The first
// entry that fails stops the archive, and its reason is left in why.
bool write_archive(const fs::path& out, const package_source& pkg, std::string* why) {
    auto zip = zip_writer::create(published_dir(out) / pkg.url, zip_writer::compression::deflate, why);
    if (!zip) return false;
    for (const auto& [entry, file] : pkg.files) {
        if (!zip->add_file_from_disk(entry, file, pkg.mtime, why)) return false;
    }
    return zip->finish(why);
}

// A private temporary folder, removed with everything in it when the scope
// ends.
class build_folder {
public:
    // mkdtemp fills in the XXXXXX in place, so it needs templ's writable buffer. It creates the
    // folder with owner-only permissions, and a failure to find the temporary directory is
    // reported the same way.
    static std::optional<build_folder> create(std::string* why) {
        std::error_code ec;
        std::string templ = (fs::temp_directory_path(ec) / "cvpm-repo-build.XXXXXX").string();
        if (ec || ::mkdtemp(templ.data()) == nullptr) {
            if (why) *why = "cannot make a temporary folder for compiling";
            return std::nullopt;
        }
        return build_folder(templ);
    }
    // The moved-from object is left with an empty path, so only the new owner removes the folder;
    // the destructor skips an empty path.
    build_folder(build_folder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    build_folder& operator=(build_folder&&) = delete;
    ~build_folder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    explicit build_folder(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

// This only warns and never fails the build. Any dependency or conflict that is not an integer, or
// that names an id no package in this source has, is printed to standard error.
void warn_unknown_references(const std::vector<package_source>& pkgs) {
    std::set<std::int64_t> ids;
    for (const auto& p : pkgs) ids.insert(p.id);
    for (const auto& p : pkgs) {
        for (const char* key : {"dependencies", "conflicts"}) {
            if (!p.record.contains(key) || !p.record[key].is_array()) continue;
            for (const auto& v : p.record[key])
                if (!v.is_number_integer() || !ids.count(v.get<std::int64_t>()))
                    std::cerr << "cvpm-repo: warning: " << p.name << ": " << key
                              << " names " << v.dump() << ", which is not in the repository\n";
        }
    }
}

// The package folders of a source, sorted; hidden ones are skipped.
std::optional<std::vector<fs::path>> package_folders(const fs::path& source, std::string* why) {
    std::error_code ec;
    if (!fs::is_directory(source, ec)) {
        if (why) *why = source.string() + ": not a folder";
        return std::nullopt;
    }
    std::vector<fs::path> folders;
    // Only folders count, so a file such as users.json at the top of the source is not a package.
    // Names starting with '.' are skipped.
    for (const auto& e : fs::directory_iterator(source, ec))
        if (e.is_directory() && e.path().filename().string().front() != '.')
            folders.push_back(e.path());
    if (ec) {
        if (why) *why = source.string() + ": " + ec.message();
        return std::nullopt;
    }
    // The fixed order makes the "first" folder in a clash, and so the error message, the same on
    // every run.
    std::sort(folders.begin(), folders.end());
    return folders;
}

// The folder that first used each id, name and archive path, so that a clash
// names both packages.
class package_claims {
public:
    // The checks run in this order: id, then name, then archive path, then reserved path, and only
    // the first failure is reported. For example, if folders p and q both have _id 5, the message
    // for q reads "q: id 5 is also used by p".
    bool claim(const package_source& pkg, const std::string& where, std::string* why) {
        if (auto [it, fresh] = by_id_.emplace(pkg.id, where); !fresh) {
            if (why) *why = where + ": id " + std::to_string(pkg.id) + " is also used by " + it->second;
            return false;
        }
        if (auto [it, fresh] = by_name_.emplace(pkg.name, where); !fresh) {
            if (why) *why = where + ": name \"" + pkg.name + "\" is also used by " + it->second;
            return false;
        }
        if (auto [it, fresh] = by_url_.emplace(pkg.url, where); !fresh) {
            if (why) *why = where + ": archive path " + pkg.url + " is also used by " + it->second;
            return false;
        }
        if (is_reserved_path(pkg.url)) {
            if (why) *why = where + ": archive path " + pkg.url + " is reserved for the server";
            return false;
        }
        return true;
    }

private:
    std::map<std::int64_t, std::string> by_id_;
    std::map<std::string, std::string> by_url_, by_name_;
};

// Every folder's package, none clashing with another, in id order.
std::optional<std::vector<package_source>> read_packages(const std::vector<fs::path>& folders,
                                                         std::string* why) {
    std::vector<package_source> pkgs;
    package_claims claims;
    for (const auto& folder : folders) {
        // The first unreadable folder stops the whole read, and read_package_source's reason
        // passes through in why.
        auto pkg = read_package_source(folder, why);
        if (!pkg) return std::nullopt;
        if (!claims.claim(*pkg, folder.filename().string(), why)) return std::nullopt;
        pkgs.push_back(std::move(*pkg));
    }
    // After claim() the ids are unique, so this order is strict and matches the order of index
    // records and archive writing.
    std::sort(pkgs.begin(), pkgs.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return pkgs;
}

// Archives, restricted list and accounts, then the index.
bool write_repository(const fs::path& out, const std::vector<package_source>& pkgs,
                      const std::optional<tool_common::users_table>& users, std::string* why) {
    // Records arrive already in id order, so the index lists them by id.
    nlohmann::ordered_json index = nlohmann::ordered_json::array();
    std::vector<std::string> restricted;
    for (const auto& pkg : pkgs) {
        if (!write_archive(out, pkg, why)) return false;
        index.push_back(pkg.record);
        if (pkg.restricted) restricted.push_back(pkg.url);
    }
    // The list is written even when no package is restricted, so a stale list from an earlier
    // build is replaced.
    if (!write_restricted_list(out, restricted, why)) return false;
    if (users) {
        if (!write_users(out, *users, why)) return false;
    } else {
        // Accounts from an earlier build must not outlive their source.
        std::error_code ec;
        // A missing file is not an error here, so the error code is ignored.
        fs::remove(out / tool_common::users_path, ec);
    }
    // The index goes last: a repository with an index has all its archives.
    return write_index(out, index, why);
}

}  // namespace

fs::path published_dir(const fs::path& out) { return out / tool_common::published_folder; }

// The records are taken by value, so adding "sha256" does not touch the caller's copy. A record
// without a string "url" gets no digest. Every archive must already be on disk, or the index is
// not written.
bool write_index(const fs::path& out, nlohmann::ordered_json records, std::string* why) {
    const fs::path published = published_dir(out);
    for (auto& record : records) {
        const auto url = record.find("url");
        if (url == record.end() || !url->is_string()) continue;
        const auto digest = tool_common::sha256_file_hex(published / url->get<std::string>());
        if (!digest) {
            if (why) *why = (published / url->get<std::string>()).string() + ": cannot read the archive";
            return false;
        }
        record["sha256"] = *digest;
    }
    // The same text is served plain and gzipped, so the two copies agree byte for byte.
    const std::string text = records.dump(2) + "\n";
    const auto compressed = gzip_text(text, why);
    // The compressed copy goes first: whichever copy a client gets names
    // archives that are all in place.
    return compressed &&
           tool_common::replace_file(published / tool_common::login_test_path,
                                     std::string(tool_common::login_accepted_text) + "\n", why) &&
           tool_common::replace_file(published / tool_common::index_gz_path, *compressed, why) &&
           tool_common::replace_file(published / tool_common::index_path, text, why);
}

bool write_restricted_list(const fs::path& out, std::vector<std::string> urls,
                           std::string* why) {
    // Sorting makes the file identical across builds, whatever order the packages were in.
    std::sort(urls.begin(), urls.end());
    return tool_common::replace_file(out / tool_common::restricted_list_path,
                                     nlohmann::json(urls).dump(2) + "\n", why);
}

bool write_users(const fs::path& out, const tool_common::users_table& users, std::string* why) {
    return tool_common::replace_file(out / tool_common::users_path,
                                     tool_common::users_to_json(users), why);
}

// Steps: list the folders, read and claim the packages, warn about unknown references, load the
// accounts, compile if needed, then write. Any failure before writing returns false with nothing
// written to out.
bool build_repository(const fs::path& source, const fs::path& out, std::string* why) {
    const auto folders = package_folders(source, why);
    if (!folders) return false;
    auto pkgs = read_packages(*folders, why);
    if (!pkgs) return false;
    warn_unknown_references(*pkgs);

    std::optional<tool_common::users_table> users;
    fs::path users_source = source / tool_common::users_path;
    std::error_code ec;
    // The accounts file is optional. Without it, users stays empty and write_repository deletes
    // any users.json left in out.
    if (fs::exists(users_source, ec)) {
        users = tool_common::load_users(users_source, why);
        if (!users) return false;
    }

    // Compiled libraries and module files live only until their archives
    // are written.
    const bool compiles =
        std::any_of(pkgs->begin(), pkgs->end(), [](const package_source& p) { return p.build.has_value(); });
    // A temporary folder is made only when some package has a build step. It is removed when work
    // goes out of scope, after write_repository has put the compiled files into the archives.
    const auto work = compiles ? build_folder::create(why) : std::nullopt;
    if (compiles && (!work || !build_packages(*pkgs, work->path(), why))) return false;
    return write_repository(out, *pkgs, users, why);
}

}  // namespace repo_tool
