// The installed registry and the installed-files lists.
//
// installed.csv (data folder): one index line per installed package (layout
//   in index_line.cpp), CR LF ended, most recently added package first: a
//   package marked for the first time goes in front, one marked again keeps
//   its place. The date is the package date of the installed copy, not the
//   day of installation. The file exists exactly while something is
//   installed; saving an empty registry deletes it.
//
// files/<id>.lst (data folder): one full path per line, each written as a
//   blank then the path, CR LF ended, in the order the files were extracted.
//   Lines are read whole (a deep path must not be cut, or its file would
//   never be removed) and without their surrounding blanks.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "config/config.h"
#include "config/futil.h"
#include "packages/local_database.h"
#include "packages/local_database_files.h"
#include "text/string_helpers.h"

namespace local_database {

namespace {

bare_package not_installed() {
    bare_package none;
    none.id = -1;
    return none;
}

bare_package bare_fields(const bare_package& pkg) {
    bare_package b;
    b.id = pkg.id;
    b.date = pkg.date;
    b.version = pkg.version;
    return b;
}

// On Windows the marker uses backslashes; the rule is otherwise the same.
constexpr std::string_view template_folder = "/templates/";

}  // namespace

std::vector<bare_package> load_installed() { return detail::read_index_file("installed"); }

bool save_installed(const std::vector<bare_package>& packages, futil::durability when) {
    std::vector<bare_package> kept;
    std::copy_if(packages.begin(), packages.end(), std::back_inserter(kept),
                 [](const bare_package& p) { return p.id != -1; });
    const std::string path = detail::data_file_path("installed.csv");
    if (kept.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return !ec;
    }
    return futil::atomic_write_file(path, index_text(kept), 0644, when);
}

bool mark_installed(const bare_package& pkg) { return mark_installed(std::vector<bare_package>{pkg}); }

bool mark_installed(const std::vector<bare_package>& pkgs) {
    auto installed = load_installed();
    for (const auto& pkg : pkgs) {
        bool found = false;
        for (auto& entry : installed) {
            if (entry.id == pkg.id) {
                entry = bare_fields(pkg);
                found = true;
            }
        }
        if (!found) installed.insert(installed.begin(), bare_fields(pkg));
    }
    return save_installed(installed);
}

bool drop_from_registry(std::int32_t id) {
    auto installed = load_installed();
    bool found = false;
    for (auto& entry : installed) {
        if (entry.id == id) {
            entry.id = -1;
            found = true;
        }
    }
    return !found || save_installed(installed);
}

bool remove_from_installed(std::int32_t id) {
    const bool saved = drop_from_registry(id);
    std::error_code ec;
    detail::forget_list(id);
    std::filesystem::remove(config::get_installed_files_list(id), ec);
    return saved && !ec;
}

bool is_package_installed_id(std::int32_t id) { return is_package_installed_id(id, load_installed()); }

bool is_package_installed_id(std::int32_t id, const std::vector<bare_package>& installed) {
    return std::any_of(installed.begin(), installed.end(),
                       [id](const bare_package& p) { return p.id == id; });
}

bool is_package_installed_obj(const bare_package& pkg) { return is_package_installed_id(pkg.id); }

bare_package get_installed_pkg(std::int32_t id) { return get_installed_pkg(id, load_installed()); }

bare_package get_installed_pkg(std::int32_t id, const std::vector<bare_package>& installed) {
    for (const auto& entry : installed) {
        if (entry.id == id) return entry;
    }
    return not_installed();
}

std::string get_installed_version(std::int32_t id) { return get_installed_version(id, load_installed()); }

std::string get_installed_version(std::int32_t id, const std::vector<bare_package>& installed) {
    const bare_package entry = get_installed_pkg(id, installed);
    if (entry.id < 0) return {};
    const std::string_view version(entry.version ? *entry.version : std::string_view());
    return std::string(string_helpers::trim_right(version.substr(0, installed_version_width)));
}

std::int32_t get_installed_count() { return get_indexed_count("installed"); }

namespace detail {

std::vector<std::string> read_files_list(const std::string& path) {
    const auto text = futil::read_whole_file(path);
    if (!text) return {};
    std::vector<std::string> files;
    for (const auto line : split_lines(*text)) files.emplace_back(string_helpers::trim(line));
    return files;
}

}  // namespace detail

namespace {
thread_local read_pass::memo* t_read_pass = nullptr;
}  // namespace

read_pass::read_pass() {
    if (t_read_pass) return;  // the outer one serves
    memo_ = std::make_unique<memo>();
    t_read_pass = memo_.get();
}

read_pass::~read_pass() {
    if (memo_ && t_read_pass == memo_.get()) t_read_pass = nullptr;
}

read_pass::memo* detail::open_read_pass() { return t_read_pass; }

void detail::forget_list(std::int32_t id) {
    if (t_read_pass) t_read_pass->lists.erase(id);
}

std::vector<std::string> get_installed_files_for_package(std::int32_t id) {
    if (auto* memo = detail::open_read_pass()) {
        auto [it, fresh] = memo->lists.try_emplace(id);
        if (fresh) it->second = detail::read_files_list(config::installed_files_list_path(id));
        return it->second;
    }
    return detail::read_files_list(config::installed_files_list_path(id));
}

bool save_installed_files_for_package(std::int32_t id, const std::vector<std::string>& files) {
    detail::forget_list(id);
    const std::string path = config::get_installed_files_list(id);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::string content;
    for (const auto& file : files) {
        content += ' ';
        content += file;
        content += "\r\n";
    }
    return futil::atomic_write_file(path, content);
}

std::optional<std::string> read_template(const std::string& path) {
    auto* memo = detail::open_read_pass();
    if (!memo) return futil::read_whole_file(path);
    auto [it, fresh] = memo->templates.try_emplace(path);
    if (fresh) it->second = futil::read_whole_file(path);
    return it->second;
}

bool is_template_file(std::string_view path) {
    return path.find(template_folder) != std::string_view::npos &&
           path.find(".json") != std::string_view::npos;
}

std::vector<std::string> get_templates_for_package(const bare_package& pkg) {
    auto files = get_installed_files_for_package(pkg.id);
    std::erase_if(files, [](const std::string& f) { return !is_template_file(f); });
    return files;
}

std::int32_t get_template_count_for_package(const bare_package& pkg) {
    return static_cast<std::int32_t>(get_templates_for_package(pkg).size());
}

std::optional<std::string> get_template_for_package(const bare_package& pkg, std::int32_t n) {
    if (n < 1) return std::nullopt;
    auto templates = get_templates_for_package(pkg);
    if (static_cast<std::size_t>(n) > templates.size()) return std::nullopt;
    return std::move(templates[static_cast<std::size_t>(n) - 1]);
}

}  // namespace local_database
