/*
 * Implements the "flags" and "pkg-config-path" subcommands. The constructor registers both with
 * CLI11 and binds their options to this object's members; after the parse, run() works out which
 * one was given and reads those members. "pkg-config-path" prints a folder. "flags" without NAME
 * rebuilds the compiler-flags database through the shared operation. "flags" with NAME prints that
 * package's flags or pkg-config file. The warnings about missing pkg-config files and refused
 * flags come after the main output, so a script capturing standard output gets only that output.
 */
#include "cli/flags_command.h"

#include <iostream>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "flags/build_flags.h"
#include "flags/pkg_config.h"
#include "operations/operations.h"
#include "packages/local_database.h"
#include "text/string_helpers.h"

namespace cli {

namespace {

void note_missing_pkg_config_file(const std::string& name) {
    std::cerr << "cvpm: no pkg-config file for '" << string_helpers::shown_text(name)
              << "': a name with a blank, \"/\", \"..\", a control character or one of \",<>=!\" cannot be "
                 "a pkg-config module\n";
}

void note_refused_flags(const std::vector<m_compiler_flags::refused_flag>& refused) {
    for (const auto& r : refused)
        say("warning: " + r.package + "'s " + (r.folder ? "folder '" : "flag '") + r.text +
            "' is left out of the build flags: a shell would act on its \"`\", \"$\", \";\", \"&\", \"|\", "
            "\"<\", \">\" or control characters");
}

void note_missing_pkg_config_files() {
    for (const auto& name : m_compiler_flags::names_without_pkg_config_file(local_database::load_installed()))
        note_missing_pkg_config_file(name);
}

}  // namespace

void note_refused_flags_of_installed() {
    note_refused_flags(m_compiler_flags::refused_flags(local_database::load_installed()));
}

flags_subcommands::flags_subcommands(CLI::App& app) {
    flags_ = app.add_subcommand("flags", "Rebuild the compiler-flags database, or print the flags for building "
                                         "against an installed package and every installed package it needs");
    flags_->add_option("NAME", name_, "Installed package whose flags to print");
    auto* group = flags_->add_option_group("field", "Print one of these instead of all four lines");
    group->add_flag("--fortran", fortran_, "Fortran compiler flags, with -I for module and header folders");
    group->add_flag("--c", c_, "C compiler flags, with -I for header folders");
    group->add_flag("--link", link_, "Linker flags: -L for library folders, then the libraries");
    group->add_flag("--pkg-config", pkg_config_, "The package's pkg-config file");
    // At most one of the four field flags may be given, so print_flags can test them in any order
    // and still pick the one the user chose.
    group->require_option(0, 1);
    flags_->footer("Example: gfortran $(cvpm flags matrixkit --fortran) solve.f90 $(cvpm flags matrixkit --link)");

    path_ = app.add_subcommand("pkg-config-path",
                               "Print the folder of the installed packages' pkg-config files, for PKG_CONFIG_PATH");
    path_->footer("Example: PKG_CONFIG_PATH=$(cvpm pkg-config-path) pkg-config --cflags --libs matrixkit");
}

// A bare "flags" rebuilds the database, so only "flags NAME" and "pkg-config-path" count as
// read-only.
bool flags_subcommands::reads_only() const { return *path_ || (*flags_ && name_); }

std::optional<int> flags_subcommands::run() const {
    if (*path_) {
        std::cout << m_compiler_flags::pkg_config_folder() << "\n";
        note_missing_pkg_config_files();
        note_refused_flags_of_installed();
        return exit_ok;
    }
    // Neither command was given, so the caller goes on to test the other command groups.
    if (!*flags_) return std::nullopt;
    // Checked before the rebuild branch; without it "cvpm flags --c" would run a full rebuild and
    // ignore --c.
    if ((fortran_ || c_ || link_ || pkg_config_) && !name_) {
        std::cerr << "cvpm: --fortran, --c, --link and --pkg-config need a package NAME (see cvpm flags --help)\n";
        return exit_usage;
    }
    if (!name_) {
        const int status = run_operation(operations::op_update_flags, std::nullopt);
        // The warnings read the rebuilt state, so they are shown only when the rebuild succeeded.
        if (status == exit_ok) {
            note_missing_pkg_config_files();
            note_refused_flags_of_installed();
        }
        return status;
    }
    return print_flags(*name_);
}

int flags_subcommands::print_flags(const std::string& name) const {
    if (pkg_config_) {
        const auto answer = m_compiler_flags::pkg_config_for(name);
        if (!answer.text) {
            say(answer.why_not);
            return exit_failed;
        }
        std::cout << *answer.text;
        // The file text is still printed when the name cannot be a pkg-config module; the note on
        // standard error explains why no such file exists on disk.
        if (!m_compiler_flags::is_pkg_config_name(answer.name)) note_missing_pkg_config_file(answer.name);
        note_refused_flags(answer.refused);
        return exit_ok;
    }
    const auto answer = m_compiler_flags::build_flags_for(name);
    // Refused flags are reported before the failure check, so the warnings still show when no
    // flags come back.
    note_refused_flags(answer.refused);
    if (!answer.flags) {
        say(answer.why_not);
        return exit_failed;
    }
    const auto& f = *answer.flags;
    // Because of the group's 0-to-1 rule, at most one branch can match; with no field flag set,
    // all four labelled lines are printed.
    if (fortran_) std::cout << f.fortran_flags << "\n";
    else if (c_) std::cout << f.c_flags << "\n";
    else if (link_) std::cout << f.link_flags << "\n";
    else
        std::cout << "Platforms: " << f.platforms << "\nFortran flags: " << f.fortran_flags
                  << "\nC flags: " << f.c_flags << "\nLink flags: " << f.link_flags << "\n";
    return exit_ok;
}

}  // namespace cli
