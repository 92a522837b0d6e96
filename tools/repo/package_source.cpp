/*
 * Reads one package folder into a package_source. package.json is parsed and limited to known
 * members, then its identity and archive path are checked. An index record and an archive entry
 * time are derived from it, every regular file below files/ is listed by entry path, and
 * build.json, if present, is read last. read_package_source runs these helpers in that order and
 * returns nothing, with the reason in why, at the first refusal. read_build_file must follow
 * collect_files because read_build_step checks sources against pkg.files.
 */
#include "tools/repo/package_source.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>

#include "tools/common/relative_path.h"
#include "tools/repo/package_build.h"

namespace repo_tool {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Always present in an index record, as the empty text when package.json lacks them; url is taken
// from the resolved archive path instead.
constexpr std::array<const char*, 5> text_members = {"name", "description", "version",
                                                     "homepage", "url"};
// Copied into the record only when package.json has them, with no check of their content here.
constexpr std::array<const char*, 5> list_members = {"tags", "platform", "languages",
                                                     "dependencies", "conflicts"};

// Any other member makes load_package_json refuse the file; date and license are allowed but only
// copied.
bool is_known_member(const std::string& key) {
    static const std::set<std::string> known = {
        "_id",  "name",     "description", "version",   "homepage",     "url",       "date",
        "license", "tags", "platform",    "languages", "dependencies", "conflicts", "restricted"};
    return known.count(key) > 0;
}

// Parses without exceptions. A syntax error gives a discarded value, reported as "not valid JSON",
// which the build error test looks for.
std::optional<json> load_json(const fs::path& p, std::string* why) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        if (why) *why = p.string() + ": cannot read";
        return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    json doc = json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
        if (why) *why = p.string() + ": not valid JSON";
        return std::nullopt;
    }
    return doc;
}

// symlink_status is used, so a files/ that is itself a link counts as missing. Entries are
// relative to files_dir with forward slashes, so files/core/src/core_kinds.f90 becomes
// core/src/core_kinds.f90. They are sorted so that archives list them in a fixed order. A folder
// holding nothing but folders is refused.
bool collect_files(const fs::path& files_dir, package_source& pkg, std::string* why) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(files_dir, ec))) {
        if (why) *why = files_dir.string() + ": missing (a package ships at least one file)";
        return false;
    }
    // Any iteration error ends the loop and is reported below. A link to a folder is checked by
    // the link's own status, so it is refused and not walked.
    for (fs::recursive_directory_iterator it(files_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_directory(st)) continue;
        // A link could pull a file from anywhere on the build machine into a
        // published archive.
        if (!fs::is_regular_file(st)) {
            if (why) *why = it->path().string() + ": not a regular file (links are not shipped)";
            return false;
        }
        std::string entry = it->path().lexically_relative(files_dir).generic_string();
        pkg.files.emplace_back(entry, it->path());
    }
    if (ec) {
        if (why) *why = files_dir.string() + ": " + ec.message();
        return false;
    }
    if (pkg.files.empty()) {
        if (why) *why = files_dir.string() + ": no files to ship";
        return false;
    }
    std::sort(pkg.files.begin(), pkg.files.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return true;
}

// package.json as a JSON object of known members only.
std::optional<json> load_package_json(const fs::path& meta_path, std::string* why) {
    std::optional<json> meta = load_json(meta_path, why);
    if (!meta) return std::nullopt;
    if (!meta->is_object()) {
        if (why) *why = meta_path.string() + ": not a JSON object";
        return std::nullopt;
    }
    for (const auto& [key, value] : meta->items()) {
        if (!is_known_member(key)) {
            if (why) *why = meta_path.string() + ": unknown member \"" + key + "\"";
            return std::nullopt;
        }
    }
    return meta;
}

// The members the tool itself relies on: "_id", "name" and "restricted".
bool read_identity(const json& m, const fs::path& meta_path, package_source& pkg, std::string* why) {
    // A missing or non-integer _id, or an empty name, refuses the package. When restricted is
    // absent, pkg.restricted is left as it was.
    if (!m.contains("_id") || !m["_id"].is_number_integer()) {
        if (why) *why = meta_path.string() + ": \"_id\" must be an integer";
        return false;
    }
    if (!m.contains("name") || !m["name"].is_string() || m["name"].get<std::string>().empty()) {
        if (why) *why = meta_path.string() + ": \"name\" must be a non-empty text";
        return false;
    }
    pkg.id = m["_id"].get<std::int64_t>();
    pkg.name = m["name"].get<std::string>();
    if (m.contains("restricted")) {
        if (!m["restricted"].is_boolean()) {
            if (why) *why = meta_path.string() + ": \"restricted\" must be true or false";
            return false;
        }
        pkg.restricted = m["restricted"].get<bool>();
    }
    return true;
}

// The archive's path: "url", else one made of the name and version; never
// one that leaves the repository.
bool read_archive_path(const json& m, const fs::path& meta_path, package_source& pkg, std::string* why) {
    if (m.contains("url")) {
        if (!m["url"].is_string()) {
            if (why) *why = meta_path.string() + ": \"url\" must be a text";
            return false;
        }
        pkg.url = m["url"].get<std::string>();
    } else {
        // A missing or non-text version counts as empty: docs with no version gets
        // package/archives/docs.zip, and app 1.0 gets package/archives/app-1.0.zip.
        std::string version = m.contains("version") && m["version"].is_string()
                                  ? m["version"].get<std::string>()
                                  : "";
        pkg.url = "package/archives/" + pkg.name + (version.empty() ? "" : "-" + version) +
                  ".zip";
    }
    // Checked for a given url as well as a made one.
    if (!tool_common::is_safe_relative_path(pkg.url)) {
        if (why)
            *why = meta_path.string() + ": archive path \"" + pkg.url + "\" does not stay inside the repository";
        return false;
    }
    return true;
}

// build.json, when the folder has one.
bool read_build_file(const fs::path& folder, package_source& pkg, std::string* why) {
    const fs::path build_path = folder / "build.json";
    std::error_code ec;
    // No build.json means nothing to compile. A dangling link counts as present, because
    // symlink_status reports the link itself, and then fails in load_json.
    if (!fs::exists(fs::symlink_status(build_path, ec))) return true;
    auto build = load_json(build_path, why);
    if (!build) return false;
    std::string reason;
    // reason is kept local so the message can be prefixed with build.json's path, for example
    // ".../core/build.json: unknown member \"source\"".
    pkg.build = read_build_step(*build, pkg, &reason);
    if (!pkg.build) {
        if (why) *why = build_path.string() + ": " + reason;
        return false;
    }
    return true;
}

}  // namespace

// Turns package.json's [year, month, day] into the time stamped on archive entries. Anything
// malformed or out of range gives the zip epoch: [1979, 6, 1] has tm_year 79 and falls back.
// timegm reads the fields as UTC.
std::time_t entry_time_for_date(const json& date) {
    constexpr std::time_t zip_epoch = 315532800;  // 1980-01-01T00:00:00Z
    if (!date.is_array() || date.size() < 3 || !date[0].is_number_integer() ||
        !date[1].is_number_integer() || !date[2].is_number_integer())
        return zip_epoch;
    std::tm tm{};
    tm.tm_year = date[0].get<int>() - 1900;
    tm.tm_mon = date[1].get<int>() - 1;
    tm.tm_mday = date[2].get<int>();
    if (tm.tm_year < 80 || tm.tm_year > 1000 || tm.tm_mon < 0 || tm.tm_mon > 11 ||
        tm.tm_mday < 1 || tm.tm_mday > 31)
        return zip_epoch;
    return std::max(zip_epoch, timegm(&tm));
}

// Builds a record in a fixed order: the five text members, then _id, date and license with
// defaults 0, [0, 0, 0] and -1, then only the list members present. ordered_json keeps this
// insertion order when the record is written.
nlohmann::ordered_json make_index_record(const json& members, const std::string& url) {
    nlohmann::ordered_json rec = nlohmann::ordered_json::object();
    for (const char* key : text_members) {
        if (std::string(key) == "url") rec[key] = url;
        else if (members.contains(key)) rec[key] = members[key];
        else rec[key] = "";
    }
    rec["_id"] = members.value("_id", json(0));
    rec["date"] = members.value("date", json::array({0, 0, 0}));
    rec["license"] = members.value("license", json(-1));
    for (const char* key : list_members)
        if (members.contains(key)) rec[key] = members[key];
    return rec;
}

// The steps run in order, and each one fills why itself when it fails. Non-integer dependency
// entries are dropped, and a dependencies member that is not an array is ignored.
std::optional<package_source> read_package_source(const fs::path& folder, std::string* why) {
    const fs::path meta_path = folder / "package.json";
    const std::optional<json> meta = load_package_json(meta_path, why);
    if (!meta) return std::nullopt;
    const json& m = *meta;
    package_source pkg;
    if (!read_identity(m, meta_path, pkg, why) || !read_archive_path(m, meta_path, pkg, why))
        return std::nullopt;

    pkg.record = make_index_record(m, pkg.url);
    pkg.mtime = entry_time_for_date(m.value("date", json()));
    pkg.files_dir = folder / "files";
    if (m.contains("dependencies") && m["dependencies"].is_array())
        for (const auto& d : m["dependencies"])
            if (d.is_number_integer()) pkg.depends.push_back(d.get<std::int64_t>());
    if (!collect_files(pkg.files_dir, pkg, why) || !read_build_file(folder, pkg, why)) return std::nullopt;
    return pkg;
}

}  // namespace repo_tool
