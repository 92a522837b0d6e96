/*
 * Compiles the sources named by each package's build step and adds the static library and Fortran
 * module files it makes to that package's file list. build_packages walks the packages in
 * dependency_order and gives each package with a build step its own package_compiler in
 * work_dir/<id>. The include folders are the package's own module folder, its shipped header
 * folders and, for every package in closure_of, that package's module folder (recorded once it is
 * compiled) and its headers. package_compiler::compile runs gfortran or gcc once per source in the
 * files folder, archives the objects with ar, then add_to_files merges the made entries into
 * pkg.files and sorts them again. read_build_step checks build.json against the package's name and
 * files, which must already be read, before any of this runs.
 */
#include "tools/repo/package_build.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "tools/common/relative_path.h"
#include "tools/repo/run_command.h"

namespace repo_tool {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Matched by exact extension, case included: ".F90" and ".F" are listed apart from their
// lower-case forms, so ".F95" for instance is not Fortran here.
constexpr std::array<const char*, 8> fortran_suffixes = {".f90", ".f95", ".f03", ".f08", ".f", ".for", ".F90", ".F"};

bool is_fortran(const std::string& entry) {
    const auto ext = fs::path(entry).extension().string();
    return std::find(fortran_suffixes.begin(), fortran_suffixes.end(), ext) != fortran_suffixes.end();
}
// Only lower-case ".c" counts, so a ".C" or ".cpp" source makes read_build_step refuse the step.
bool is_c(const std::string& entry) { return fs::path(entry).extension() == ".c"; }

// An absent key leaves out untouched and succeeds, so the defaults stay. A present key must be an
// array of strings only; on a bad element the caller discards the whole step.
bool read_text_list(const json& doc, const char* key, std::vector<std::string>& out, std::string* why) {
    if (!doc.contains(key)) return true;
    if (!doc[key].is_array()) {
        if (why) *why = std::string("\"") + key + "\" must be a list of texts";
        return false;
    }
    for (const auto& v : doc[key]) {
        if (!v.is_string()) {
            if (why) *why = std::string("\"") + key + "\" must be a list of texts";
            return false;
        }
        out.push_back(v.get<std::string>());
    }
    return true;
}

// Absent keeps the default already in out. Present must be a string that is_safe_relative_path
// accepts, so "../libcore.a" is refused here, before the .a check in read_build_step.
bool read_entry_path(const json& doc, const char* key, std::string& out, std::string* why) {
    if (!doc.contains(key)) return true;
    if (!doc[key].is_string() || !tool_common::is_safe_relative_path(doc[key].get<std::string>())) {
        if (why) *why = std::string("\"") + key + "\" must be a path that stays inside the package's files";
        return false;
    }
    out = doc[key].get<std::string>();
    return true;
}

// Depth first, so that every package comes after those it depends on; a
// cycle is cut where it closes.
std::vector<std::size_t> dependency_order(const std::vector<package_source>& pkgs) {
    // Ids map to positions, and a dependency id with no package in pkgs is skipped. With duplicate
    // ids the later package wins the mapping.
    std::map<std::int64_t, std::size_t> index;
    for (std::size_t i = 0; i < pkgs.size(); ++i) index[pkgs[i].id] = i;
    std::vector<bool> seen(pkgs.size(), false);
    std::vector<std::size_t> order;
    // Post-order: a package is appended only after all its unseen dependencies. For app (id 1)
    // needing core (id 2) the order is core, app, although app comes first. seen is set on entry,
    // so a dependency already on the current path is not visited again, and a cycle ends there.
    auto visit = [&](auto&& self, std::size_t i) -> void {
        seen[i] = true;
        for (const auto dep : pkgs[i].depends)
            if (auto it = index.find(dep); it != index.end() && !seen[it->second]) self(self, it->second);
        order.push_back(i);
    };
    for (std::size_t i = 0; i < pkgs.size(); ++i)
        if (!seen[i]) visit(visit, i);
    return order;
}

// The dependency closure of pkgs[i], without i itself.
std::set<std::size_t> closure_of(const std::vector<package_source>& pkgs, std::size_t i) {
    // Rebuilds the id map on each call; build_packages calls this once per package it compiles.
    std::map<std::int64_t, std::size_t> index;
    for (std::size_t k = 0; k < pkgs.size(); ++k) index[pkgs[k].id] = k;
    std::set<std::size_t> out;
    // Iterative walk from i. i itself is never inserted, even when a cycle leads back to it, and a
    // failed insert on a repeat keeps each package from being queued twice.
    std::vector<std::size_t> todo = {i};
    while (!todo.empty()) {
        const auto k = todo.back();
        todo.pop_back();
        for (const auto dep : pkgs[k].depends)
            if (auto it = index.find(dep); it != index.end() && it->second != i && out.insert(it->second).second)
                todo.push_back(it->second);
    }
    return out;
}

// Folders below files/ that hold the package's shipped headers.
std::vector<fs::path> header_folders(const package_source& pkg) {
    // Each folder holding a shipped .h appears once, in the order of pkg.files, which is sorted by
    // entry. Only ".h" counts, so a folder of ".hpp" headers gives no include folder.
    std::vector<fs::path> out;
    for (const auto& [entry, file] : pkg.files) {
        if (fs::path(entry).extension() != ".h") continue;
        // Absolute: the compilers run in the files folder.
        const auto folder = fs::absolute(file).parent_path();
        if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
    }
    return out;
}

// started is false when the program could not be launched; then output holds the launch error and
// the text points at the install script. Otherwise the text carries the tool's own output.
std::string failure_text(const std::string& what, const command_result& r) {
    if (!r.started) return "could not run " + what + " (" + r.output + "; scripts/deps.sh installs it)";
    return what + " failed:\n" + r.output;
}

// Builds one package into out_ (obj/, mod/, lib/) and writes through pkg_ into the caller's
// package_source, so it must not outlive that package. A second compile call would append made_
// again, and add_to_files would then refuse the repeated entries.
class package_compiler {
public:
    package_compiler(package_source& pkg, fs::path out) : pkg_(pkg), out_(std::move(out)) {}

    fs::path module_folder() const { return out_ / "mod"; }

    // include_folders become -I options in the order given. build_packages puts the package's own
    // module folder first, so modules compiled earlier in the same package are found by later
    // sources.
    bool compile(const std::vector<fs::path>& include_folders, std::string* why) {
        std::error_code ec;
        fs::create_directories(out_ / "obj", ec);
        fs::create_directories(module_folder(), ec);
        fs::create_directories(out_ / "lib", ec);
        if (ec) {
            if (why) *why = out_.string() + ": " + ec.message();
            return false;
        }
        // Precondition: pkg_.build is set. build_packages constructs a compiler only for packages
        // that have one.
        const build_step& step = *pkg_.build;
        std::vector<std::string> objects;
        for (std::size_t i = 0; i < step.sources.size(); ++i) {
            const std::string& source = step.sources[i];
            const bool fortran = is_fortran(source);
            // Numbered, so that two sources of one name in different folders
            // do not replace each other in the library.
            const fs::path object = out_ / "obj" / (std::to_string(i) + "-" + fs::path(source).stem().string() + ".o");
            // Only -O2 -fPIC plus the step's flags for that language. For example, source 1,
            // core/src/core_twice.f90, compiles to obj/1-core_twice.o.
            std::vector<std::string> argv = {fortran ? "gfortran" : "gcc", "-c", "-O2", "-fPIC"};
            const auto& flags = fortran ? step.fortran_flags : step.c_flags;
            argv.insert(argv.end(), flags.begin(), flags.end());
            // -J makes gfortran write .mod files into mod/, which is also the first include
            // folder, so a later source's use statement finds them; this is why sources must come
            // in dependency order.
            if (fortran) argv.insert(argv.end(), {"-J", module_folder().string()});
            for (const auto& f : include_folders) argv.push_back("-I" + f.string());
            // Run from the files folder with the entry path, so that the
            // objects and module files name the source the same way on
            // every machine, and rebuilds give identical archives.
            argv.insert(argv.end(), {"-o", object.string(), source});
            // Any non-zero exit code stops the package at its first failing source. failure_text
            // uses started to tell a launch failure from a compile error.
            const auto r = run_command(argv, pkg_.files_dir);
            if (r.exit_code != 0) {
                if (why) *why = failure_text(argv[0] + " " + source, r);
                return false;
            }
            objects.push_back(object.string());
        }
        // D: no dates, owners or modes in the library, for the same reason.
        const fs::path library = out_ / "lib" / fs::path(step.library).filename();
        std::vector<std::string> argv = {"ar", "rcsD", library.string()};
        argv.insert(argv.end(), objects.begin(), objects.end());
        // ar runs in out_ with absolute object paths, because build_packages makes out_ absolute.
        if (const auto r = run_command(argv, out_); r.exit_code != 0) {
            if (why) *why = failure_text("ar", r);
            return false;
        }
        // made_ pairs the entry path the archive will use with the file's location on disk.
        made_.emplace_back(step.library, library);
        std::vector<fs::path> modules;
        // Every file in mod/ is taken and sorted so that the entries are added in a fixed order;
        // for core they become core/mod/core_kinds.mod and core/mod/core_twice.mod. A C-only
        // package leaves mod/ empty and ships no modules.
        for (const auto& e : fs::directory_iterator(module_folder(), ec)) modules.push_back(e.path());
        std::sort(modules.begin(), modules.end());
        for (const auto& m : modules) made_.emplace_back(step.modules + "/" + m.filename().string(), m);
        return add_to_files(why);
    }

private:
    // Refuses a made entry equal to any entry already in pkg_.files, so a build cannot replace a
    // shipped file. The list is then sorted by entry again, keeping the order collect_files set
    // up.
    bool add_to_files(std::string* why) {
        for (const auto& made : made_) {
            const bool shipped = std::any_of(pkg_.files.begin(), pkg_.files.end(),
                                             [&](const auto& f) { return f.first == made.first; });
            if (shipped) {
                if (why) *why = made.first + " is made by the build and also shipped as a file";
                return false;
            }
            pkg_.files.push_back(made);
        }
        std::sort(pkg_.files.begin(), pkg_.files.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        return true;
    }

    package_source& pkg_;
    fs::path out_;
    std::vector<std::pair<std::string, fs::path>> made_;
};

}  // namespace

// pkg must already hold its name and files. The defaults come from pkg.name (core gives
// core/lib/libcore.a and core/include), and each source is checked against pkg.files.
std::optional<build_step> read_build_step(const json& doc, const package_source& pkg, std::string* why) {
    if (!doc.is_object()) {
        if (why) *why = "not a JSON object";
        return std::nullopt;
    }
    // Unknown keys are refused, so a misspelling such as "source" fails instead of being ignored.
    static const std::set<std::string> known = {"sources", "library", "modules", "fortran_flags", "c_flags"};
    for (const auto& [key, value] : doc.items())
        if (!known.contains(key)) {
            if (why) *why = "unknown member \"" + key + "\"";
            return std::nullopt;
        }
    build_step step;
    step.library = pkg.name + "/lib/lib" + pkg.name + ".a";
    step.modules = pkg.name + "/include";
    // Short-circuit order leaves the first bad member's reason in why. The defaults above survive
    // when library or modules is absent.
    if (!read_text_list(doc, "sources", step.sources, why) || !read_entry_path(doc, "library", step.library, why) ||
        !read_entry_path(doc, "modules", step.modules, why) ||
        !read_text_list(doc, "fortran_flags", step.fortran_flags, why) ||
        !read_text_list(doc, "c_flags", step.c_flags, why))
        return std::nullopt;
    if (step.sources.empty()) {
        if (why) *why = "\"sources\" names no file to compile";
        return std::nullopt;
    }
    // Checked again because the default, built from the name, never went through read_entry_path;
    // the .a suffix is required of both.
    if (!tool_common::is_safe_relative_path(step.library) || !step.library.ends_with(".a")) {
        if (why) *why = "\"library\" must be a path inside the package's files ending in .a";
        return std::nullopt;
    }
    // Each source must be a shipped entry with a Fortran or C extension, tested exactly as
    // is_fortran and is_c do.
    for (const auto& source : step.sources) {
        const bool shipped = std::any_of(pkg.files.begin(), pkg.files.end(),
                                         [&](const auto& f) { return f.first == source; });
        if (!shipped) {
            if (why) *why = "source " + source + " is not among the package's files";
            return std::nullopt;
        }
        if (!is_fortran(source) && !is_c(source)) {
            if (why) *why = "source " + source + " is neither Fortran nor C";
            return std::nullopt;
        }
    }
    return step;
}

// work_dir is made absolute, so the compiler paths do not depend on the folder a compiler runs in.
// The loop stops at the first package that fails.
bool build_packages(std::vector<package_source>& pkgs, const fs::path& work_dir, std::string* why) {
    // Keyed by package position and filled only after a package compiles; dependency_order puts
    // dependencies first except across a cut cycle.
    std::map<std::size_t, fs::path> module_folders;
    for (const auto i : dependency_order(pkgs)) {
        if (!pkgs[i].build) continue;
        package_compiler compiler(pkgs[i], fs::absolute(work_dir) / std::to_string(pkgs[i].id));
        std::vector<fs::path> includes = {compiler.module_folder()};
        for (const auto& h : header_folders(pkgs[i])) includes.push_back(h);
        // Every package in the transitive closure adds its module folder and headers, not just the
        // direct dependencies. A dependency without a build step has no module folder, but its
        // headers still count.
        for (const auto dep : closure_of(pkgs, i)) {
            if (auto it = module_folders.find(dep); it != module_folders.end()) includes.push_back(it->second);
            for (const auto& h : header_folders(pkgs[dep])) includes.push_back(h);
        }
        std::string reason;
        if (!compiler.compile(includes, &reason)) {
            if (why) *why = pkgs[i].name + ": " + reason;
            return false;
        }
        module_folders[i] = compiler.module_folder();
    }
    return true;
}

}  // namespace repo_tool
