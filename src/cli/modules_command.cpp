/*
 * Implements "modules", "module-path" and "env". The constructor binds each command's options to
 * members, and run() checks "module-path", then "env", then "modules". The first two only read.
 * "modules" makes the modulefile folder and then runs the flags rebuild, which also writes the
 * modulefiles. It then warns about packages whose name or version keeps them from having a
 * modulefile.
 */
#include "cli/modules_command.h"

#include <iostream>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "config/config.h"
#include "flags/modules.h"
#include "operations/operations.h"
#include "packages/local_database.h"
#include "text/string_helpers.h"

namespace cli {

namespace {

void note_packages_without_modulefile() {
    for (const auto& name : m_compiler_flags::names_without_modulefile(local_database::load_installed()))
        say("warning: no modulefile for '" + string_helpers::shown_text(name) +
            "': its name and version must be letters, digits and \"._+-\", not beginning with \".\" or \"-\"");
}

}  // namespace

modules_subcommands::modules_subcommands(CLI::App& app) {
    modules_ = app.add_subcommand("modules", "Write an Lmod modulefile for every installed package, and keep them "
                                             "with every install, upgrade and removal from now on");
    modules_->footer("Example: cvpm modules && module use $(cvpm module-path) && module load matrixkit");
    path_ = app.add_subcommand("module-path", "Print the folder of the modulefiles, for 'module use'");
    path_->footer("Example: module use $(cvpm module-path)");
    env_ = app.add_subcommand("env", "Print the environment of installed packages and of those they need, "
                                     "as lines for eval (sh, or fish with --fish)");
    env_->add_option("NAMES", names_, "Installed package names")->required();
    env_->add_flag("--fish", fish_, "Lines for fish (set -gx) instead of sh (export)");
    env_->footer("Example: eval \"$(cvpm env matrixkit)\" && gfortran -I\"$MATRIXKIT_INCLUDE\" solve.f90 "
                 "$(pkg-config --libs matrixkit)");
}

// "modules" rebuilds files, so it is left out here.
bool modules_subcommands::reads_only() const { return *path_ || *env_; }

std::optional<int> modules_subcommands::run() const {
    if (*path_) {
        const auto folder = m_compiler_flags::modules_folder();
        std::cout << folder << "\n";
        // Before the first "cvpm modules" the folder may be empty or missing, so a hint is printed
        // instead of a list of missing modulefiles.
        if (!m_compiler_flags::modules_kept()) say("no modulefiles are kept yet: run 'cvpm modules' first");
        else note_packages_without_modulefile();
        return exit_ok;
    }
    if (*env_) {
        const auto answer = m_compiler_flags::environments_for(names_);
        // No environments at all counts as failure; why_not goes through shown_text before it is
        // printed.
        if (answer.envs.empty()) return fail(string_helpers::shown_text(answer.why_not));
        std::cout << (fish_ ? m_compiler_flags::fish_lines(answer.envs) : m_compiler_flags::sh_lines(answer.envs));
        return exit_ok;
    }
    if (!*modules_) return std::nullopt;
    const auto folder = m_compiler_flags::modules_folder();
    // make_directory's result is not used; the existence check below decides whether to go on.
    config::make_directory(folder);
    if (!config::directory_exists(folder)) return fail("cannot make the folder " + folder);
    // The rebuild writes the modulefiles with the flags, under the same lock.
    const int status = run_operation(operations::op_update_flags, std::nullopt);
    if (status != exit_ok) return status;
    note_packages_without_modulefile();
    // The hint follows the success; with --quiet only the warnings above can appear.
    if (!quiet()) say("modulefiles are in " + folder + ": module use " + folder);
    return exit_ok;
}

}  // namespace cli
