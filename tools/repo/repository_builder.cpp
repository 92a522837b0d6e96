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
    return url == index_path || url == index_gz_path || url == restricted_list_path ||
           url == users_path || url.rfind("account/", 0) == 0;
}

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
    static std::optional<build_folder> create(std::string* why) {
        std::error_code ec;
        std::string templ = (fs::temp_directory_path(ec) / "cvpm-repo-build.XXXXXX").string();
        if (ec || ::mkdtemp(templ.data()) == nullptr) {
            if (why) *why = "cannot make a temporary folder for compiling";
            return std::nullopt;
        }
        return build_folder(templ);
    }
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

}  // namespace

fs::path published_dir(const fs::path& out) { return out / tool_common::published_folder; }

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
    std::sort(urls.begin(), urls.end());
    return tool_common::replace_file(out / tool_common::restricted_list_path,
                                     nlohmann::json(urls).dump(2) + "\n", why);
}

bool write_users(const fs::path& out, const tool_common::users_table& users, std::string* why) {
    return tool_common::replace_file(out / tool_common::users_path,
                                     tool_common::users_to_json(users), why);
}

bool build_repository(const fs::path& source, const fs::path& out, std::string* why) {
    std::error_code ec;
    if (!fs::is_directory(source, ec)) {
        if (why) *why = source.string() + ": not a folder";
        return false;
    }
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(source, ec))
        if (e.is_directory() && e.path().filename().string().front() != '.')
            folders.push_back(e.path());
    if (ec) {
        if (why) *why = source.string() + ": " + ec.message();
        return false;
    }
    std::sort(folders.begin(), folders.end());

    std::vector<package_source> pkgs;
    std::map<std::int64_t, std::string> by_id;
    std::map<std::string, std::string> by_url, by_name;
    for (const auto& folder : folders) {
        auto pkg = read_package_source(folder, why);
        if (!pkg) return false;
        const std::string where = folder.filename().string();
        if (auto [it, fresh] = by_id.emplace(pkg->id, where); !fresh) {
            if (why) *why = where + ": id " + std::to_string(pkg->id) + " is also used by " + it->second;
            return false;
        }
        if (auto [it, fresh] = by_name.emplace(pkg->name, where); !fresh) {
            if (why) *why = where + ": name \"" + pkg->name + "\" is also used by " + it->second;
            return false;
        }
        if (auto [it, fresh] = by_url.emplace(pkg->url, where); !fresh) {
            if (why) *why = where + ": archive path " + pkg->url + " is also used by " + it->second;
            return false;
        }
        if (is_reserved_path(pkg->url)) {
            if (why) *why = where + ": archive path " + pkg->url + " is reserved for the server";
            return false;
        }
        pkgs.push_back(std::move(*pkg));
    }
    std::sort(pkgs.begin(), pkgs.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    warn_unknown_references(pkgs);

    std::optional<tool_common::users_table> users;
    fs::path users_source = source / tool_common::users_path;
    if (fs::exists(users_source, ec)) {
        users = tool_common::load_users(users_source, why);
        if (!users) return false;
    }

    // Compiled libraries and module files live only until their archives
    // are written.
    const bool compiles =
        std::any_of(pkgs.begin(), pkgs.end(), [](const package_source& p) { return p.build.has_value(); });
    const auto work = compiles ? build_folder::create(why) : std::nullopt;
    if (compiles && (!work || !build_packages(pkgs, work->path(), why))) return false;

    nlohmann::ordered_json index = nlohmann::ordered_json::array();
    std::vector<std::string> restricted;
    for (const auto& pkg : pkgs) {
        if (!write_archive(out, pkg, why)) return false;
        index.push_back(pkg.record);
        if (pkg.restricted) restricted.push_back(pkg.url);
    }
    if (!write_restricted_list(out, restricted, why)) return false;
    if (users) {
        if (!write_users(out, *users, why)) return false;
    } else {
        // Accounts from an earlier build must not outlive their source.
        fs::remove(out / tool_common::users_path, ec);
    }
    // The index goes last: a repository with an index has all its archives.
    return write_index(out, index, why);
}

}  // namespace repo_tool
