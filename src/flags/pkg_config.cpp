// A file per installed package, in the format pkg-config reads:
//
//     # comment
//     fortran_flags=-I/pkgs/matrixkit/include -O2 -fopenmp
//     cflags=-O2 -std=c11
//     Name: matrixkit
//     Description: Dense matrix routines ...
//     Version: 1.2.0
//     Requires: vecmath
//     Cflags: -I/pkgs/matrixkit/include -fopenmp
//     Libs: -L/pkgs/matrixkit/lib -lmatrixkit -fopenmp
//
// Cflags is what every compile of a consumer needs, C and Fortran alike
// (CMake hands it to both): -I for the folders of both .h and .mod files,
// the template's -D and -U definitions, and of its other flags only -fopenmp
// and -pthread, which the compile and the link must share. The template's
// other C flags (a language standard, an optimisation level) would break a
// Fortran compile or override the consumer's build type, so they are the
// variable cflags, and its Fortran flags the variable fortran_flags
// (pkg-config --variable=fortran_flags NAME). Requires names every direct
// dependency, installed or not, so that pkg-config itself reports a missing
// one; it adds their flags itself, after the package's own.
//
// Values are written as pkg-config splits them: a blank, quote or backslash
// inside a folder name is escaped with a backslash, and "#", which would start
// a comment, as "\#". Line ends and other control characters in record texts
// become blanks, so that a record cannot add a line.
#include "flags/pkg_config.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "config/config.h"
#include "config/futil.h"
#include "flags/flag_words.h"
#include "packages/local_database.h"

namespace m_compiler_flags {

namespace {

namespace fs = std::filesystem;
using package_info::bare_package;
using package_info::package;

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

std::string name_of(const package& p) { return std::string(package_info::text_of(p.name)); }

// A record text on one line, without a comment start.
std::string field_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (is_control(c)) out += ' ';
        else if (c == '#') out += "\\#";
        else out += c;
    }
    return out;
}

// A word of a flags value. Blanks are escaped only in folder names: a flag
// from a template is already one word, or two for "-l NAME", which must stay
// two.
std::string escaped_word(std::string_view word, bool escape_blanks) {
    std::string out;
    for (char c : word) {
        if (is_control(c)) c = ' ';
        if (c == '#' || c == '\\' || c == '"' || c == '\'' || (escape_blanks && c == ' ')) out += '\\';
        out += c;
    }
    return out;
}

// The template flags of a text that pass keep.
std::vector<std::string> template_flags(const std::string& text, bool (*keep)(const std::string& flag)) {
    std::vector<std::string> out;
    for (auto& f : split_flags(text))
        if (keep(f)) out.push_back(std::move(f));
    return out;
}

// Folder options first, then the template's flags, each repeat once.
std::string flags_value(const char* option, const std::vector<const std::vector<std::string>*>& folder_lists,
                        const std::vector<std::string>& template_words) {
    std::vector<std::string> flags;
    for (const auto* folders : folder_lists)
        for (const auto& f : *folders) flags.push_back(option + escaped_word(f, true));
    for (const auto& f : template_words) flags.push_back(escaped_word(f, false));
    return join_without_repeats(flags);
}

bool any_flag(const std::string&) { return true; }
// Shared by a consumer's compile and link.
bool is_shared_flag(const std::string& f) { return f == "-fopenmp" || f == "-pthread"; }
bool is_consumer_c_flag(const std::string& f) { return f.starts_with("-D") || f.starts_with("-U") || is_shared_flag(f); }
bool is_own_c_flag(const std::string& f) { return !is_consumer_c_flag(f); }

std::vector<std::string> requires_of(const package& p, local_database::record_cache& records) {
    std::vector<std::string> names;
    if (!p.depends) return names;
    for (const auto id : *p.depends) {
        const auto name = name_of(records.get(id));
        if (is_pkg_config_name(name) && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return names;
}

// Flags and folders that a shell would act on are already left out of the
// description (describe_installed).
std::string text_for(const installed_package& described, local_database::record_cache& records) {
    return pkg_config_text(described, requires_of(described.record, records));
}

// Deletes the .pc files of the folder that are not in keep; false when one
// could not be deleted.
bool delete_stale_files(const std::string& folder, const std::set<std::string>& keep, bool& changed) {
    bool ok = true;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto file = it->path().filename().string();
        if (!file.ends_with(".pc") || keep.contains(file)) continue;
        std::error_code rm;
        if (fs::remove(it->path(), rm)) changed = true;
        else if (rm) ok = false;
    }
    return ok && !ec;
}

}  // namespace

std::string pkg_config_folder() { return config::get_package_data_directory() + "pkgconfig"; }

bool is_pkg_config_name(std::string_view name) {
    if (name.empty() || name.find("..") != std::string_view::npos) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return is_control(c) || c == ' ' || c == '/' || std::string_view(",<>=!").find(c) != std::string_view::npos;
    });
}

std::string pkg_config_text(const installed_package& pkg, const std::vector<std::string>& required) {
    const auto& folders = pkg.folders;
    std::string requires_text;
    for (const auto& r : required) requires_text += (requires_text.empty() ? "" : ", ") + r;
    std::string out = "# Written by cvpm at every flags rebuild; changes made here are lost.\n";
    const std::vector<const std::vector<std::string>*> include_folders = {&folders.module_folders,
                                                                          &folders.header_folders};
    out += "fortran_flags=" + flags_value("-I", include_folders, template_flags(pkg.flags.fortran_flags, any_flag)) + "\n";
    out += "cflags=" + flags_value("", {}, template_flags(pkg.flags.c_flags, is_own_c_flag)) + "\n";
    out += "\n";
    out += "Name: " + field_text(name_of(pkg.record)) + "\n";
    out += "Description: " + field_text(package_info::text_of(pkg.record.description)) + "\n";
    out += "Version: " + field_text(pkg.version.empty() ? "0" : pkg.version) + "\n";
    if (!requires_text.empty()) out += "Requires: " + requires_text + "\n";
    // -fopenmp or -pthread that only the Fortran flags name is needed all the same.
    auto consumer = template_flags(pkg.flags.c_flags, is_consumer_c_flag);
    for (auto& f : template_flags(pkg.flags.fortran_flags, is_shared_flag)) consumer.push_back(std::move(f));
    out += "Cflags: " + flags_value("-I", include_folders, consumer) + "\n";
    out += "Libs: " + flags_value("-L", {&folders.library_folders}, template_flags(pkg.flags.link_flags, any_flag)) + "\n";
    return out;
}

pkg_config_answer pkg_config_for(std::string_view name) {
    const auto installed = local_database::load_installed();
    const auto record = find_installed(name, installed);
    if (!record) return {"", std::nullopt, "no package named '" + std::string(name) + "' is installed"};
    const auto described = describe_installed(*record, installed);
    local_database::record_cache records;
    return {name_of(*record), text_for(described, records), "", described.refused};
}

std::vector<std::string> names_without_pkg_config_file(const std::vector<bare_package>& installed) {
    std::vector<std::string> names;
    for (const auto& entry : installed) {
        const auto name = name_of(local_database::load_one_package(entry.id));
        // A package whose record has gone has no name to give a file, and no
        // flags.dat line either.
        if (!name.empty() && !is_pkg_config_name(name)) names.push_back(name);
    }
    return names;
}

pkg_config_rebuild update_pkg_config_files(const std::vector<bare_package>& installed,
                                           local_database::record_cache& records) {
    pkg_config_rebuild out;
    const std::string folder = pkg_config_folder();
    if (installed.empty() && !config::directory_exists(folder)) {
        out.written = true;
        return out;
    }
    config::make_directory(folder);
    if (!config::directory_exists(folder)) return out;

    bool ok = true, changed = false;
    std::set<std::string> keep;
    for (const auto& entry : installed) {
        auto record = records.get(entry.id);
        record.id = entry.id;
        const auto name = name_of(record);
        if (name.empty()) continue;
        if (!is_pkg_config_name(name)) {
            out.skipped_names.push_back(name);
            continue;
        }
        // The most recently installed of two packages with one name wins.
        if (!keep.insert(name + ".pc").second) continue;
        const std::string path = folder + "/" + name + ".pc";
        const auto text = text_for(describe_installed(record, installed), records);
        if (futil::read_whole_file(path) == text) continue;
        ok = futil::atomic_write_file(path, text, 0644, futil::durability::deferred) && ok;
        changed = true;
    }
    ok = delete_stale_files(folder, keep, changed) && ok;
    out.written = ok;
    out.changed = changed;
    return out;
}

}  // namespace m_compiler_flags
