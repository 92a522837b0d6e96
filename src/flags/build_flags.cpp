#include "flags/build_flags.h"

#include <algorithm>
#include <map>

#include "flags/flag_words.h"
#include "packages/local_database.h"
#include "packages/missing_dependencies.h"
#include "text/string_helpers.h"

namespace m_compiler_flags {

namespace {

using package_info::bare_package;
using package_info::package;

std::string name_of(const package& p) { return std::string(package_info::text_of(p.name)); }

void add_folders(std::vector<std::string>& flags, const char* option, const std::vector<std::string>& folders) {
    for (const auto& f : folders) flags.push_back(option + f);
}

void add_words(std::vector<std::string>& flags, const std::string& text) {
    for (auto& f : split_flags(text)) flags.push_back(std::move(f));
}

// The first folder of these packages that holds a blank, with its package.
std::optional<std::pair<std::string, std::string>> folder_with_blank(const std::vector<installed_package>& pkgs) {
    for (const auto& p : pkgs)
        for (const auto* folders : {&p.folders.module_folders, &p.folders.header_folders, &p.folders.library_folders})
            for (const auto& f : *folders)
                if (has_blank(f)) return std::make_pair(name_of(p.record), f);
    return std::nullopt;
}

// The words of a template's flags that a build may be given, joined again;
// the others go to refused.
std::string usable_flags(const std::string& text, const std::string& name, std::vector<refused_flag>& refused) {
    std::string out;
    for (const auto& flag : split_flags(text)) {
        if (shell_acts_on(flag)) {
            refused.push_back({name, flag, false});
            continue;
        }
        if (!out.empty()) out += ' ';
        out += flag;
    }
    return out;
}

void keep_usable_folders(std::vector<std::string>& folders, const std::string& name,
                         std::vector<refused_flag>& refused) {
    std::erase_if(folders, [&](const std::string& f) {
        if (!shell_acts_on(f)) return false;
        // A folder named in two lists is reported once.
        const bool known = std::any_of(refused.begin(), refused.end(),
                                       [&](const refused_flag& r) { return r.folder && r.text == f; });
        if (!known) refused.push_back({name, f, true});
        return true;
    });
}

}  // namespace

installed_package describe_installed(const package& record, const std::vector<bare_package>& installed) {
    installed_package out;
    out.record = record;
    out.version = std::string(package_info::text_of(local_database::get_installed_pkg(record.id, installed).version));
    out.flags = package_flag_set_from_package(record);
    const auto files = local_database::get_installed_files_for_package(record.id);
    // A program built against the package needs its template's flags whether
    // or not the record lists platforms; without platforms the flags.dat
    // entry leaves the template unread.
    const auto first_template = std::find_if(files.begin(), files.end(), [](const std::string& f) {
        return local_database::is_template_file(f);
    });
    if (!record.platforms && first_template != files.end())
        package_flag_set_from_template(out.flags, *first_template);
    out.folders = folders_of_files(files);
    // Left out here, so that both the printed flags and the pkg-config files
    // go without them; what remains of the package stays usable.
    const std::string name = name_of(record);
    for (auto* folders : {&out.folders.module_folders, &out.folders.header_folders, &out.folders.library_folders})
        keep_usable_folders(*folders, name, out.refused);
    for (auto* flags : {&out.flags.fortran_flags, &out.flags.c_flags, &out.flags.link_flags})
        *flags = usable_flags(*flags, name, out.refused);
    return out;
}

std::vector<refused_flag> refused_flags(const std::vector<bare_package>& installed) {
    const local_database::read_pass reads;
    std::vector<refused_flag> all;
    for (const auto& entry : installed) {
        auto record = local_database::load_one_package(entry.id);
        record.id = entry.id;
        const auto described = describe_installed(record, installed);
        all.insert(all.end(), described.refused.begin(), described.refused.end());
    }
    return all;
}

std::optional<package> find_installed(std::string_view name, const std::vector<bare_package>& installed) {
    for (const auto& entry : installed) {
        auto record = local_database::load_one_package(entry.id);
        if (string_helpers::compare_strings_insensitive(package_info::text_of(record.name), name)) {
            record.id = entry.id;
            return record;
        }
    }
    return std::nullopt;
}

std::vector<package> link_order(const package& root, const std::vector<bare_package>& installed) {
    // Depth first; a package is finished after everything it needs, so the
    // finishing order reversed puts each package before its dependencies.
    // Dependencies are walked last to first, so that siblings come out in
    // the order their record names them.
    enum class state { open, finished };
    std::map<std::int32_t, state> seen;
    std::vector<package> finished;
    auto visit = [&](auto&& self, const package& p) -> void {
        seen[p.id] = state::open;
        if (p.depends)
            for (auto it = p.depends->rbegin(); it != p.depends->rend(); ++it)
                if (!seen.contains(*it)) self(self, local_database::load_one_package(*it));
        seen[p.id] = state::finished;
        finished.push_back(p);
    };
    visit(visit, root);
    std::vector<package> order;
    for (auto it = finished.rbegin(); it != finished.rend(); ++it)
        if (it->id == root.id || local_database::is_package_installed_id(it->id, installed)) order.push_back(*it);
    return order;
}

build_flags_answer build_flags_for(std::string_view name) {
    const auto installed = local_database::load_installed();
    const auto root = find_installed(name, installed);
    if (!root) return {std::nullopt, "no package named '" + std::string(name) + "' is installed"};
    // Flags without a package that the program needs would fail at the link,
    // or worse, link against whatever the system has.
    if (const auto missing = local_database::missing_dependencies(*root, installed); !missing.empty()) {
        const auto names = local_database::dependency_names(missing);
        std::string listed, words;
        for (const auto& n : names) {
            listed += (listed.empty() ? "" : ", ") + n;
            words += " " + n;
        }
        return {std::nullopt, name_of(*root) + " needs " + listed + (names.size() == 1 ? ", which is" : ", which are") +
                                  " not installed; run 'cvpm install" + words + "'"};
    }

    std::vector<installed_package> pkgs;
    std::vector<refused_flag> refused;
    for (const auto& p : link_order(*root, installed)) {
        pkgs.push_back(describe_installed(p, installed));
        refused.insert(refused.end(), pkgs.back().refused.begin(), pkgs.back().refused.end());
    }
    if (const auto blank = folder_with_blank(pkgs))
        return {std::nullopt,
                "the folder '" + blank->second + "' of " + blank->first +
                    " holds a blank, which a shell's $(...) would split in two; keep the packages "
                    "in a directory whose path has no blanks",
                refused};

    std::vector<std::string> fortran, c, link;
    for (const auto& p : pkgs) {
        add_folders(fortran, "-I", p.folders.module_folders);
        add_folders(fortran, "-I", p.folders.header_folders);
        add_folders(c, "-I", p.folders.header_folders);
        add_folders(link, "-L", p.folders.library_folders);
    }
    for (const auto& p : pkgs) {
        add_words(fortran, p.flags.fortran_flags);
        add_words(c, p.flags.c_flags);
        add_words(link, p.flags.link_flags);
    }
    build_flags out;
    out.platforms = platforms_field(pkgs.front().flags);
    out.fortran_flags = join_without_repeats(fortran);
    out.c_flags = join_without_repeats(c);
    out.link_flags = join_without_repeats(link);
    return {out, "", refused};
}

}  // namespace m_compiler_flags
