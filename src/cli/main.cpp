// cvpm: the command-line client. A thin layer over the same operations the
// graphical client runs.
#include <csignal>
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "cli/flags_command.h"
#include "config/config.h"
#include "network/networking.h"
#include "network/server_requests.h"
#include "network/transfer_limits.h"
#include "operations/operations.h"

namespace {

extern "C" void on_interrupt(int) {
    // First Ctrl-C: stop the running download cleanly. A second one ends the
    // program at once.
    operations::request_cancel();
    std::signal(SIGINT, SIG_DFL);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Corvane Package Manager: find, install, upgrade and remove add-on packages\n"
                 "for the Corvane development environment (Fortran and C).",
                 "cvpm"};
    app.set_version_flag("--version", std::string("cvpm ") + CVPM_VERSION);
    app.require_subcommand(1);

    auto* update = app.add_subcommand("update", "Refresh the package catalogue from the server");

    bool installed_only = false, json = false;
    auto* list = app.add_subcommand("list", "List the packages (i = installed)");
    list->add_flag("--installed", installed_only, "Only installed packages");
    list->add_flag("--json", json, "Print a JSON array instead of text");

    std::optional<std::string> info_name;
    auto* info = app.add_subcommand("info", "Show a package's details, or a summary without NAME");
    info->add_option("NAME", info_name, "Package name (case does not matter)");
    info->add_flag("--json", json, "Print JSON instead of text");

    std::string name;
    bool dry_run = false;
    auto* install = app.add_subcommand("install", "Install a package with everything it needs "
                                                  "(upgrades it when a newer release exists)");
    install->add_option("NAME", name, "Package name")->required();
    install->add_flag("--dry-run", dry_run, "Print the plan and change nothing");

    std::optional<std::string> upgrade_name;
    auto* upgrade = app.add_subcommand("upgrade", "Upgrade one package, or every package with a newer release");
    upgrade->add_option("NAME", upgrade_name, "Package name");
    upgrade->add_flag("--dry-run", dry_run, "Print the plan and change nothing");

    auto* remove = app.add_subcommand("remove", "Remove an installed package and its files");
    remove->add_option("NAME", name, "Package name")->required();
    remove->add_flag("--dry-run", dry_run, "Print the files that would be deleted and change nothing");

    std::optional<std::string> email;
    bool password_stdin = false;
    auto* login = app.add_subcommand("login", "Store your account (only a digest of the password) and test it");
    login->add_option("--email", email, "Account e-mail address");
    login->add_flag("--password-stdin", password_stdin, "Read the password from standard input");

    auto* homepage = app.add_subcommand("homepage", "Open a package's web page");
    homepage->add_option("NAME", name, "Package name")->required();

    cli::flags_subcommands flags_commands(app);

    auto* config_cmd = app.add_subcommand("config", "Show the settings, or change one with 'config set'");
    auto* config_set = config_cmd->add_subcommand("set", "Change a setting: server URL, or directory PATH");
    std::string key, value;
    config_set->add_option("KEY", key, "server or directory")->required()->check(CLI::IsMember({"server", "directory"}));
    config_set->add_option("VALUE", value, "The new value")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        std::cerr << "cvpm: " << e.what() << " (see cvpm --help)\n";
        return cli::exit_usage;
    }

    config::load_config();
    networking::apply_test_limits_from_environment();
    networking::init_network();
    server_requests::seed_random();
    std::signal(SIGINT, on_interrupt);

    using namespace operations;
    if (*update) return cli::run_operation(op_update, std::nullopt);
    if (*list) return json ? cli::list_json(installed_only)
                           : cli::run_operation(installed_only ? op_list_installed : op_list, std::nullopt);
    if (*info) return json ? cli::info_json(info_name) : cli::run_operation(op_info, info_name);
    if (*install) return cli::install_command(name, dry_run);
    if (*upgrade) return cli::upgrade_command(upgrade_name, dry_run);
    if (*remove) return cli::remove_command(name, dry_run);
    if (*login) return cli::login_command(email, password_stdin);
    if (*homepage) return cli::run_operation(op_homepage, name);
    if (const auto status = flags_commands.run()) return *status;
    if (*config_set) return cli::set_config(key, value);
    if (*config_cmd) return cli::show_config();
    return cli::exit_usage;
}
