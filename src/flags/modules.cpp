// A modulefile, as Lmod reads it (Lua):
//
//     -- Written by cvpm at every flags rebuild; changes made here are lost.
//     whatis("Name: matrixkit")
//     whatis("Version: 1.2.0")
//     whatis("Description: Dense matrix routines ...")
//     help("matrixkit 1.2.0\n\nDense matrix routines ...\n\nHomepage: https://...")
//     depends_on("vecmath")
//     prepend_path("CPATH", "/pkgs/matrixkit/include")
//     prepend_path("LIBRARY_PATH", "/pkgs/matrixkit/lib")
//     prepend_path("PKG_CONFIG_PATH", "/pkgs/data/pkgconfig")
//     setenv("MATRIXKIT_ROOT", "/pkgs/matrixkit")
//     setenv("MATRIXKIT_INCLUDE", "/pkgs/matrixkit/include")
//     setenv("MATRIXKIT_LIB", "/pkgs/matrixkit/lib")
//
// CPATH and LIBRARY_PATH are read by gcc and the linker; gfortran reads no
// variable for module files, hence NAME_INCLUDE for its -I. PATH and
// LD_LIBRARY_PATH are set only for packages that ship programs (a "bin"
// folder) or shared libraries. Every value is a Lua string in double quotes
// whose quotes, backslashes and control characters are escaped, so a
// description holding "]]", quotes or line ends stays a description.
//
// A folder whose name holds ":" is left out: Lmod and every search path
// split on it, and the piece after it could name a folder outside the
// package.
#include "flags/modules.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "config/config.h"
#include "config/futil.h"
#include "flags/flag_words.h"
#include "flags/pkg_config.h"
#include "packages/local_database.h"

namespace m_compiler_flags {

namespace {

namespace fs = std::filesystem;
using package_info::bare_package;
using package_info::package;

std::string name_of(const package& p) { return std::string(package_info::text_of(p.name)); }

bool usable_folder(const std::string& folder) { return folder.find(':') == std::string::npos && !shell_acts_on(folder); }

void add_once(std::vector<std::string>& list, const std::string& item) {
    if (usable_folder(item) && std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

bool is_shared_library(std::string_view name) {
    if (name.ends_with(".so")) return true;
    const auto at = name.find(".so.");
    return at != std::string_view::npos && at + 4 < name.size() && name[at + 4] >= '0' && name[at + 4] <= '9';
}

// The package's own folder below the package directory: the top folder named
// after it, else its first top folder.
std::optional<std::string> root_of(const std::string& name, const std::vector<std::string>& files) {
    const std::string base = config::get_base_directory();
    std::optional<std::string> first;
    for (const auto& file : files) {
        std::string_view rel(file);
        if (!rel.starts_with(base)) continue;
        rel.remove_prefix(base.size());
        const auto slash = rel.find('/');
        if (slash == std::string_view::npos || slash == 0) continue;
        const std::string top(rel.substr(0, slash));
        if (top == name) return base + top;
        if (!first) first = base + top;
    }
    return first;
}

// What each line needs: a Lua call with quoted arguments.
std::string lua_call(std::string_view function, std::initializer_list<std::string_view> args) {
    std::string out(function);
    out += '(';
    bool first = true;
    for (const auto a : args) {
        if (!first) out += ", ";
        out += lua_quoted(a);
        first = false;
    }
    return out + ")\n";
}

std::vector<std::pair<std::string, std::string>> settings_of(const module_environment& env) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string stem = variable_stem(env.name);
    if (env.root) out.emplace_back(stem + "_ROOT", *env.root);
    if (env.include) out.emplace_back(stem + "_INCLUDE", *env.include);
    if (env.lib) out.emplace_back(stem + "_LIB", *env.lib);
    return out;
}

std::string joined(const std::vector<std::string>& folders) {
    std::string out;
    for (const auto& f : folders) out += (out.empty() ? "" : ":") + f;
    return out;
}

bool delete_stale_modulefiles(const std::string& folder, const std::set<std::string>& keep, bool& changed) {
    bool ok = true;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory() || it->is_symlink()) continue;
        std::error_code inner;
        for (fs::directory_iterator f(it->path(), inner), fend; !inner && f != fend; f.increment(inner)) {
            const auto rel = it->path().filename().string() + "/" + f->path().filename().string();
            if (!f->path().filename().string().ends_with(".lua") || keep.contains(rel)) continue;
            std::error_code rm;
            if (fs::remove(f->path(), rm)) changed = true;
            else if (rm) ok = false;
        }
        if (inner) ok = false;
        std::error_code rm;
        if (fs::is_empty(it->path(), rm) && fs::remove(it->path(), rm)) changed = true;
    }
    return ok && !ec;
}

}  // namespace

std::string modules_folder() { return config::get_package_data_directory() + "modules"; }

bool modules_kept() { return config::directory_exists(modules_folder()); }

bool is_module_word(std::string_view word) {
    if (word.empty() || word.front() == '.' || word.front() == '-') return false;
    return std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '+' || c == '-';
    });
}

std::string variable_stem(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
        else out += '_';
    }
    if (out.empty() || (out.front() >= '0' && out.front() <= '9')) out.insert(out.begin(), '_');
    return out;
}

std::string lua_quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            // Three digits always, so that a digit after it is not read as
            // part of the escape.
            char code[8];
            std::snprintf(code, sizeof code, "\\%03u", static_cast<unsigned>(c));
            out += code;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string sh_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string fish_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

module_environment environment_of(const installed_package& pkg) {
    module_environment env;
    env.name = name_of(pkg.record);
    env.version = pkg.version;
    env.description = std::string(package_info::text_of(pkg.record.description));
    env.homepage = std::string(package_info::text_of(pkg.record.homepage));
    if (pkg.record.depends)
        for (const auto id : *pkg.record.depends) {
            const auto dep = name_of(local_database::load_one_package(id));
            if (is_module_word(dep) && std::find(env.depends.begin(), env.depends.end(), dep) == env.depends.end())
                env.depends.push_back(dep);
        }

    const auto files = local_database::get_installed_files_for_package(pkg.record.id);
    std::vector<std::string> includes, libraries, shared, programs;
    for (const auto* folders : {&pkg.folders.module_folders, &pkg.folders.header_folders})
        for (const auto& f : *folders) add_once(includes, f);
    for (const auto& f : pkg.folders.library_folders) add_once(libraries, f);
    for (const auto& file : files) {
        const fs::path p = fs::path(file).lexically_normal();
        const std::string folder = p.parent_path().string();
        if (is_shared_library(p.filename().string())) add_once(shared, folder);
        if (p.parent_path().filename() == "bin") add_once(programs, folder);
    }
    if (const auto root = root_of(env.name, files); root && usable_folder(*root)) env.root = root;
    if (!includes.empty()) env.include = includes.front();
    if (!libraries.empty()) env.lib = libraries.front();

    if (!programs.empty()) env.paths.emplace_back("PATH", programs);
    if (!includes.empty()) env.paths.emplace_back("CPATH", includes);
    if (!libraries.empty()) env.paths.emplace_back("LIBRARY_PATH", libraries);
    if (!shared.empty()) env.paths.emplace_back("LD_LIBRARY_PATH", shared);
    if (is_pkg_config_name(env.name)) env.paths.emplace_back("PKG_CONFIG_PATH", std::vector{pkg_config_folder()});
    return env;
}

std::string modulefile_text(const module_environment& env) {
    std::string out = "-- Written by cvpm at every flags rebuild; changes made here are lost.\n";
    out += lua_call("whatis", {"Name: " + env.name});
    out += lua_call("whatis", {"Version: " + env.version});
    if (!env.description.empty()) out += lua_call("whatis", {"Description: " + env.description});
    if (!env.homepage.empty()) out += lua_call("whatis", {"URL: " + env.homepage});
    std::string help = env.name + " " + env.version;
    if (!env.description.empty()) help += "\n\n" + env.description;
    if (!env.homepage.empty()) help += "\n\nHomepage: " + env.homepage;
    out += lua_call("help", {help});
    for (const auto& d : env.depends) out += lua_call("depends_on", {d});
    // prepend_path puts its value first: the last folder of a list is
    // prepended first, so the list keeps its order.
    for (const auto& [variable, folders] : env.paths)
        for (auto f = folders.rbegin(); f != folders.rend(); ++f) out += lua_call("prepend_path", {variable, *f});
    for (const auto& [variable, value] : settings_of(env)) out += lua_call("setenv", {variable, value});
    return out;
}

std::string sh_lines(const std::vector<module_environment>& envs) {
    std::string out;
    for (const auto& env : envs) {
        for (const auto& [variable, folders] : env.paths)
            out += "export " + variable + "=" + sh_quoted(joined(folders)) + "\"${" + variable + ":+:$" + variable +
                   "}\"\n";
        for (const auto& [variable, value] : settings_of(env)) out += "export " + variable + "=" + sh_quoted(value) + "\n";
    }
    return out;
}

std::string fish_lines(const std::vector<module_environment>& envs) {
    std::string out;
    for (const auto& env : envs) {
        // fish keeps a variable whose name ends in PATH as a list, joined
        // with ":" when exported.
        for (const auto& [variable, folders] : env.paths) {
            out += "set -gx " + variable;
            for (const auto& f : folders) out += " " + fish_quoted(f);
            out += " $" + variable + "\n";
        }
        for (const auto& [variable, value] : settings_of(env)) out += "set -gx " + variable + " " + fish_quoted(value) + "\n";
    }
    return out;
}

environments_answer environments_for(const std::vector<std::string>& names) {
    environments_answer out;
    const auto installed = local_database::load_installed();
    std::set<std::int32_t> seen;
    for (const auto& name : names) {
        const auto record = find_installed(name, installed);
        if (!record) {
            out.envs.clear();
            out.why_not = "no package named '" + name + "' is installed";
            return out;
        }
        // Each package before every package it needs; reversed, a package's
        // folders are prepended after those of what it needs, so they come first.
        auto order = link_order(*record, installed);
        for (auto p = order.rbegin(); p != order.rend(); ++p)
            if (seen.insert(p->id).second) out.envs.push_back(environment_of(describe_installed(*p, installed)));
    }
    return out;
}

std::vector<std::string> names_without_modulefile(const std::vector<bare_package>& installed) {
    std::vector<std::string> names;
    for (const auto& entry : installed) {
        const auto name = name_of(local_database::load_one_package(entry.id));
        if (!name.empty() && (!is_module_word(name) || !is_module_word(package_info::text_of(entry.version))))
            names.push_back(name);
    }
    return names;
}

modules_rebuild update_module_files(const std::vector<bare_package>& installed) {
    modules_rebuild out;
    const std::string folder = modules_folder();
    if (!config::directory_exists(folder)) {
        out.written = true;
        return out;
    }
    bool ok = true, changed = false;
    std::set<std::string> keep, names;
    for (const auto& entry : installed) {
        auto record = local_database::load_one_package(entry.id);
        record.id = entry.id;
        const auto name = name_of(record);
        if (name.empty()) continue;
        const auto described = describe_installed(record, installed);
        if (!is_module_word(name) || !is_module_word(described.version)) {
            out.skipped_names.push_back(name);
            continue;
        }
        // The most recently installed of two packages with one name wins.
        if (!names.insert(name).second) continue;
        const std::string rel = name + "/" + described.version + ".lua";
        keep.insert(rel);
        const std::string path = folder + "/" + rel;
        const auto text = modulefile_text(environment_of(described));
        if (futil::read_whole_file(path) == text) continue;
        config::make_directory(folder + "/" + name);
        // Flushed once for all files below, not once per file.
        ok = futil::atomic_write_file(path, text, 0644, futil::durability::deferred) && ok;
        changed = true;
    }
    ok = delete_stale_modulefiles(folder, keep, changed) && ok;
    if (changed) ok = futil::sync_filesystem_of(folder) && ok;
    out.written = ok;
    return out;
}

}  // namespace m_compiler_flags
