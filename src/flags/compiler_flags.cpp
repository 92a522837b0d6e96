// The flags file: one line per installed package that has flags, in
// installed-registry order (most recently added first), lines ended by CR LF:
//
//     id|name|platforms|fortran flags|c flags|link flags
//
// The id is right-aligned in 4 columns (wider ids take the columns they need);
// platforms is "x86,x64", "x86", "x64" or "none". Texts are written as they
// are, without quoting: the development environment's reader splits at "|".
// A package gets a line only when its record lists platforms and it installed
// at least one template file; the first template gives the flags.
#include "flags/compiler_flags.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/futil.h"
#include "flags/modules.h"
#include "flags/pkg_config.h"
#include "packages/index_line.h"
#include "packages/local_database.h"
#include "text/string_helpers.h"
#include "text/utf8.h"

namespace m_compiler_flags {

namespace {

using string_helpers::trim_right;

// A field as the line holds it: cut to its width without splitting a UTF-8
// character (the development environment reads the file as UTF-8), without
// trailing blanks, and with line ends turned into blanks, since a template or
// a record is outside text and must not be able to add a line for another
// package.
std::string cut(std::string_view s, std::size_t width) {
    std::string out(utf8::cut(s, width));
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return std::string(trim_right(out));
}

std::string string_at(const nlohmann::json& project, const char* member) {
    auto options = project.find("Options");
    if (options == project.end() || !options->is_object()) return {};
    auto it = options->find(member);
    if (it == options->end() || !it->is_string()) return {};
    return cut(it->get_ref<const std::string&>(), flags_width);
}

std::vector<std::string> split_bars(std::string_view line, std::size_t fields) {
    std::vector<std::string> out;
    while (out.size() + 1 < fields) {
        const auto bar = line.find('|');
        if (bar == std::string_view::npos) break;
        out.emplace_back(line.substr(0, bar));
        line.remove_prefix(bar + 1);
    }
    out.emplace_back(line);
    return out;
}

}  // namespace

std::string platforms_field(const package_flag_set& s) {
    if (s.has_x86 && s.has_x64) return "x86,x64";
    if (s.has_x86) return "x86";
    if (s.has_x64) return "x64";
    return "none";
}

bool flags_data_exists() { return futil::file_exists(config::get_package_flags_data_file()); }

package_flag_set package_flag_set_from_package(const package_info::package& pkg, bool* success) {
    package_flag_set self;
    self.id = pkg.id;
    self.name = cut(pkg.name.value_or(""), name_width);
    bool ok = pkg.platforms.has_value();
    if (pkg.platforms)
        for (const auto& entry : *pkg.platforms) {
            if (entry == "x86") self.has_x86 = true;
            if (entry == "x64") self.has_x64 = true;
        }
    if (ok) {
        if (auto first = local_database::get_template_for_package(pkg, 1))
            package_flag_set_from_template(self, *first);
        else
            ok = false;
    }
    if (success) *success = ok;
    return self;
}

void package_flag_set_from_template(package_flag_set& self, const std::string& template_path) {
    self.fortran_flags.clear();
    self.c_flags.clear();
    self.link_flags.clear();
    auto text = local_database::read_template(template_path);
    if (!text) return;
    // A template saved in Latin-1 keeps its flags rather than losing them all
    // to one accented letter.
    auto doc = nlohmann::json::parse(utf8::from_utf8_or_latin1(std::move(*text)), nullptr,
                                     /*allow_exceptions=*/false);
    if (!doc.is_object()) return;
    auto json = doc.find("json");
    if (json == doc.end() || !json->is_string()) return;
    package_flag_set_from_project(self, json->get_ref<const std::string&>());
}

void package_flag_set_from_project(package_flag_set& self, const std::string& project_as_string) {
    auto project = nlohmann::json::parse(project_as_string, nullptr, /*allow_exceptions=*/false);
    const bool usable = project.is_object();
    self.fortran_flags = usable ? string_at(project, "Fortran Flags") : "";
    self.c_flags = usable ? string_at(project, "C Flags") : "";
    self.link_flags = usable ? string_at(project, "Link Flags") : "";
}

std::string package_flag_set_line(const package_flag_set& self) {
    char id[16];
    std::snprintf(id, sizeof id, "%4d", self.id);
    std::string line = id;
    line += '|';
    line += self.name;
    line += '|';
    line += platforms_field(self);
    line += '|';
    line += self.fortran_flags;
    line += '|';
    line += self.c_flags;
    line += '|';
    line += self.link_flags;
    line += "\r\n";
    return line;
}

bool update_flags_data(const std::vector<package_info::bare_package>& pkgs, bool flush_anyway) {
    // Every record, list and template is read once for the flags and all the
    // files below.
    const local_database::read_pass reads;
    local_database::record_cache records;
    std::string content;
    for (const auto& entry : pkgs) {
        bool ok = false;
        const auto set = package_flag_set_from_package(records.get(entry.id), &ok);
        if (ok) content += package_flag_set_line(set);
    }
    const std::string file = config::get_package_flags_data_file();
    // A file that would not change is left alone, and only a change is
    // flushed: once, for it and the pkg-config files beside it.
    const bool same = futil::read_whole_file(file) == content;
    const bool written = same || futil::atomic_write_file(file, content, 0644, futil::durability::deferred);
    // The pkg-config files follow the same registry, so that both describe
    // the same packages whatever becomes of either write.
    const auto pkg_config = update_pkg_config_files(pkgs, records);
    const bool flushed = (same && !pkg_config.changed && !flush_anyway) || futil::sync_filesystem_of(file);
    // The modulefiles too, once "cvpm modules" has asked for them.
    return update_module_files(pkgs).written && pkg_config.written && written && flushed;
}

std::vector<flags_entry> read_flags_data() {
    std::vector<flags_entry> out;
    auto text = futil::read_whole_file(config::get_package_flags_data_file());
    if (!text) return out;
    for (auto line : local_database::split_lines(*text)) {
        auto f = split_bars(line, 6);
        if (f.size() != 6) continue;
        flags_entry e;
        e.id = std::atoi(f[0].c_str());
        e.name = f[1];
        e.platforms = f[2];
        e.fortran_flags = f[3];
        e.c_flags = f[4];
        e.link_flags = f[5];
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace m_compiler_flags
