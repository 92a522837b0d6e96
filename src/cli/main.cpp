// cvpm: the command-line client. A thin layer over the same operations the
// graphical client runs.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "archive/unzip.h"
#include "cli/commands.h"
#include "cli/flags_command.h"
#include "cli/modules_command.h"
#include "cli/trust_command.h"
#include "config/config.h"
#include "config/trust.h"
#include "network/networking.h"
#include "network/repository_sources.h"
#include "network/server_requests.h"
#include "network/transfer_limits.h"
#include "operations/operations.h"
#include "packages/catalogue_names.h"

namespace {

extern "C" void on_interrupt(int) {
    // First Ctrl-C: stop the running download cleanly and run nothing more.
    // A second one ends the program at once.
    cli::note_interrupt();
    std::signal(SIGINT, SIG_DFL);
}

// One line of description, then an example, for each subcommand's --help.
CLI::App* command(CLI::App& parent, const std::string& name, const std::string& what, const std::string& example) {
    auto* sub = parent.add_subcommand(name, what);
    sub->footer("Example: " + example);
    return sub;
}

// The commands below app; option groups are subcommands to CLI11 but not to the user.
std::vector<CLI::App*> commands_of(CLI::App& app) {
    return app.get_subcommands([](CLI::App* s) {
        return !s->get_name().empty() && dynamic_cast<CLI::Option_group*>(s) == nullptr;
    });
}

// A word where a command belongs that names none: CLI11 would answer "A
// subcommand is required" or "arguments were not expected", which does not
// say what was wrong. Nothing when the command words are all known.
std::optional<std::string> unknown_command(CLI::App& app, int argc, char** argv) {
    CLI::App* level = &app;
    std::string path;
    for (int k = 1; k < argc; ++k) {
        const std::string word(argv[k]);
        if (word == "--") break;
        // No option before a command takes a value.
        if (word.starts_with('-')) continue;
        CLI::App* found = nullptr;
        std::vector<std::string> names;
        for (auto* s : commands_of(*level)) {
            if (s->get_name() == word) found = s;
            names.push_back(s->get_name());
        }
        if (found) {
            // Only "config" has commands of its own; the words after any
            // other command are its arguments.
            if (commands_of(*found).empty()) return std::nullopt;
            path += word + " ";
            level = found;
            continue;
        }
        const auto near = catalogue_names::similar_names(word, names);
        const std::string text = "unknown command '" + path + word + "'";
        if (near.empty()) return text + "; see 'cvpm " + path + "--help'";
        std::vector<std::string> full;
        for (const auto& n : near) full.push_back(path + n);
        return text + "; did you mean " + catalogue_names::quoted_choice(full) + "?";
    }
    return std::nullopt;
}

bool asks_for_help_or_version(int argc, char** argv) {
    for (int k = 1; k < argc; ++k) {
        const std::string_view word(argv[k]);
        if (word == "-h" || word == "--help" || word == "--version") return true;
    }
    return false;
}

// What the command line can ask for: each command with its options, which
// the parser fills in. Declared in the order the help lists them.
class command_line {
public:
    explicit command_line(CLI::App& app) {
        declare_catalogue_commands(app);
        declare_package_commands(app);
        declare_account_commands(app);
        flags_commands.emplace(app);
        modules_commands.emplace(app);
        trust_commands.emplace(app);
        declare_config_commands(app);
    }
    command_line(const command_line&) = delete;
    command_line& operator=(const command_line&) = delete;

    // The exit status of the command that was parsed.
    int run() const;

private:
    void declare_catalogue_commands(CLI::App& app);
    void declare_package_commands(CLI::App& app);
    void declare_account_commands(CLI::App& app);
    void declare_config_commands(CLI::App& app);
    int run_package_command() const;

    CLI::App *update = nullptr, *list = nullptr, *search = nullptr, *info = nullptr, *install = nullptr,
             *download = nullptr, *upgrade = nullptr, *remove = nullptr, *check = nullptr, *login = nullptr,
             *logout = nullptr, *homepage = nullptr, *config_cmd = nullptr, *config_set = nullptr,
             *config_get = nullptr;
    bool installed_only = false, upgradable_only = false, json = false, check_json = false;
    bool dry_run = false, reinstall = false, force = false, with_dependents = false, leave_dependents = false;
    bool password_stdin = false, no_check = false;
    std::vector<std::string> words, names, values;
    std::optional<std::string> info_name, email;
    std::string from_dir, bundle_dir, name, key;
    std::optional<cli::flags_subcommands> flags_commands;
    std::optional<cli::modules_subcommands> modules_commands;
    std::optional<cli::trust_subcommands> trust_commands;
};

void command_line::declare_catalogue_commands(CLI::App& app) {
    update = command(app, "update", "Refresh the package catalogue from the server", "cvpm update");

    list = command(app, "list", "List the packages (i = installed)", "cvpm list --installed");
    list->add_flag("--installed", installed_only, "Only installed packages");
    list->add_flag("--upgradable", upgradable_only, "Only the installed packages that 'cvpm upgrade' would upgrade");
    list->add_flag("--json", json, "Print a JSON array of package objects");

    search = command(app, "search", "Find packages whose name, description or tags hold every word",
                     "cvpm search matrix solver");
    search->add_option("WORDS", words, "Words to look for (case does not matter)")->required();
    search->add_flag("--json", json, "Print a JSON array of package objects");

    info = command(app, "info", "Show a package's details, or a summary without NAME", "cvpm info matrixkit");
    info->add_option("NAME", info_name, "Package name (case does not matter)");
    info->add_flag("--json", json, "Print a JSON package object");
}

void command_line::declare_package_commands(CLI::App& app) {
    const char* force_help = "Put package files where files of your own stand (kept as NAME.cvpm-old)";
    install = command(app, "install", "Install packages with everything they need (upgrades installed ones)",
                      "cvpm install matrixkit fftpack");
    install->add_option("NAMES", names, "Package names, installed in this order")->required();
    install->add_flag("--dry-run", dry_run, "Print the plan and change nothing");
    install->add_flag("--reinstall", reinstall, "Install again a package that is installed and up to date");
    install->add_flag("--force", force, force_help);
    install->add_option("--from", from_dir,
                        "Read the catalogue and archives from this folder (a bundle of 'cvpm download' or a "
                        "mirror), for this command only");

    download = command(app, "download",
                       "Write an offline bundle: the whole catalogue and the archives of the packages with "
                       "everything they need, for 'cvpm install --from DIR'",
                       "cvpm download matrixkit --to /media/usb/cvpm");
    download->add_option("NAMES", names, "Package names")->required();
    download->add_option("--to", bundle_dir, "The bundle's folder (made when missing)")->required();

    upgrade = command(app, "upgrade", "Upgrade the named packages, or every package with a newer release",
                      "cvpm upgrade --dry-run");
    upgrade->add_option("NAMES", names, "Package names; none for every upgradable package");
    upgrade->add_flag("--dry-run", dry_run, "Print the plan and change nothing");
    upgrade->add_flag("--force", force, force_help);

    remove = command(app, "remove",
                     "Remove installed packages and their files, as one unit; refused while installed "
                     "packages need them",
                     "cvpm remove vecmath --with-dependents --dry-run");
    remove->add_option("NAMES", names, "Package names, all removed or none")->required();
    remove->add_flag("--dry-run", dry_run, "Print what would be removed and deleted, and change nothing");
    auto* dependents_flag = remove->add_flag("--with-dependents", with_dependents,
                                             "Remove the installed packages that need them too, first");
    remove->add_flag("--force", leave_dependents, "Remove them even though installed packages need them")
        ->excludes(dependents_flag);

    check = command(app, "check",
                    "List what is wrong with the installed packages (exit 1 when anything is); "
                    "settles an interrupted operation first",
                    "cvpm check");
    check->add_flag("--json", check_json, "Print a JSON array of problems");
}

void command_line::declare_account_commands(CLI::App& app) {
    login = command(app, "login", "Test an account with the server and store it (only a digest of the password)",
                    "cvpm login --email you@example.com");
    login->add_option("--email", email, "Account e-mail address");
    login->add_flag("--password-stdin", password_stdin, "Read the password from standard input");
    login->add_flag("--no-check", no_check, "Store the account without testing it");

    logout = command(app, "logout", "Forget the stored account", "cvpm logout");

    homepage = command(app, "homepage", "Open a package's web page", "cvpm homepage matrixkit");
    homepage->add_option("NAME", name, "Package name")->required();
}

void command_line::declare_config_commands(CLI::App& app) {
    config_cmd = command(app, "config", "Show the settings, or read or change one", "cvpm config get server");
    config_set = command(*config_cmd, "set",
                         "Change a setting: server URL (http, https or file://FOLDER), directory PATH, or "
                         "mirrors URL... (\"\" for none)",
                         "cvpm config set server https://mirror.example.org/");
    config_set->add_option("KEY", key, "server, directory or mirrors")
        ->required()
        ->check(CLI::IsMember({"server", "directory", "mirrors"}));
    config_set->add_option("VALUE", values, "The new value (mirrors: one or more)")->required();
    config_get = command(*config_cmd, "get", "Print one setting: server, directory, email or mirrors",
                         "cvpm config get directory");
    config_get->add_option("KEY", key, "server, directory, email or mirrors")
        ->required()
        ->check(CLI::IsMember({"server", "directory", "email", "mirrors"}));
}

int command_line::run_package_command() const {
    using operations::dependents_rule;
    if (*install && !from_dir.empty())
        return cli::install_from_command(from_dir, names, dry_run, reinstall, {.force = force});
    if (*install) return cli::install_command(names, dry_run, reinstall, {.force = force});
    if (*download) return cli::download_command(names, bundle_dir);
    if (*upgrade) return cli::upgrade_command(names, dry_run, {.force = force});
    return cli::remove_command(names, dry_run,
                               with_dependents    ? dependents_rule::remove_them
                               : leave_dependents ? dependents_rule::leave_them
                                                  : dependents_rule::refuse);
}

int command_line::run() const {
    if (*update) return cli::update_command();
    // Read-only commands settle nothing, but say when something is unsettled.
    if (*list || *search || *info || flags_commands->reads_only() || modules_commands->reads_only())
        cli::note_interrupted_operation();
    if (*list) return cli::list_command(installed_only, upgradable_only, json);
    if (*search) return cli::search_command(words, json);
    if (*info) return cli::info_command(info_name, json);
    if (*install || *download || *upgrade || *remove) return run_package_command();
    if (*check) return cli::check_command(check_json);
    if (*login) return cli::login_command(email, password_stdin, !no_check);
    if (*logout) return cli::logout_command();
    if (*homepage) return cli::run_operation(operations::op_homepage, name);
    if (const auto flags_status = flags_commands->run()) return *flags_status;
    if (const auto modules_status = modules_commands->run()) return *modules_status;
    if (const auto trust_status = trust_commands->run()) return *trust_status;
    if (*config_set && key == "mirrors") return cli::set_mirrors(values);
    if (*config_set && values.size() != 1) {
        cli::say("config set " + key + " takes one value");
        return cli::exit_usage;
    }
    if (*config_set) return cli::set_config(key, values.front());
    if (*config_get) return cli::get_config(key);
    if (*config_cmd) return cli::show_config();
    return cli::exit_usage;
}

// "cvpm help [COMMAND...]", as git and cargo take it. A misspelt command is
// answered as it would be without "help", not with the general help.
int help_command(CLI::App& app, int argc, char** argv) {
    if (const auto why = unknown_command(app, argc - 1, argv + 1)) {
        cli::say(*why);
        return cli::exit_usage;
    }
    // CLI11 names a command's help after the words before it ("cvpm config").
    CLI::App* about = &app;
    std::string before;
    for (int k = 2; k < argc; ++k) {
        CLI::App* next = nullptr;
        for (auto* s : commands_of(*about))
            if (s->get_name() == argv[k]) next = s;
        if (!next) break;
        before += (before.empty() ? "" : " ") + about->get_name();
        about = next;
    }
    std::cout << (about == &app ? app.help() : about->help(before));
    return cli::exit_ok;
}

// The exit status when the command line is not one to run: help, the
// version, or a usage error (said). Nothing when it parsed.
std::optional<int> parse(CLI::App& app, int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "help") return help_command(app, argc, argv);
    if (!asks_for_help_or_version(argc, argv)) {
        if (const auto why = unknown_command(app, argc, argv)) {
            cli::say(*why);
            return cli::exit_usage;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        if (app.get_subcommands().empty()) cli::say("a command is required, such as 'cvpm list'; see 'cvpm --help'");
        else cli::say(std::string(e.what()) + " (see cvpm " + app.get_subcommands().back()->get_name() + " --help)");
        return cli::exit_usage;
    }
    return std::nullopt;
}

// The settings, the test switches (read here once) and Ctrl-C. The network
// library is loaded by the first request, not here: most commands make none.
void set_up_process() {
    config::load_config();
    networking::apply_test_limits_from_environment();
    trust::apply_test_folder_from_environment();
    m_unzip::apply_test_resolution_from_environment();
    m_unzip::read_time_zone_once();
    server_requests::seed_random();
    std::signal(SIGINT, on_interrupt);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"cvpm: find, install, upgrade and remove add-on packages of the Corvane development\n"
                 "environment (Fortran and C).",
                 "cvpm"};
    app.set_version_flag("--version", std::string("cvpm ") + CVPM_VERSION);
    app.require_subcommand(1);
    // -q may come before or after the command.
    app.fallthrough();
    bool quiet = false;
    app.add_flag("-q,--quiet", quiet, "Print no status lines (a failure's closing line and reason still show)");
    const command_line commands(app);
    app.footer("Exit status: 0 success; 1 failure, with the reason on a line that begins with \"cvpm: \";\n"
               "2 usage error; 130 after Ctrl-C.\n"
               "Example: cvpm update && cvpm search lapack && cvpm install matrixkit");
    if (const auto status = parse(app, argc, argv)) return *status;
    cli::set_quiet(quiet);
    set_up_process();
    // Which mirror stood in for the server, as it happens.
    const networking::scoped_mirror_observer mirrors([](const networking::mirror_notice& n) {
        if (!cli::quiet())
            cli::say("the server could not answer (" + n.server_failure + "); " + n.path + " came from the mirror " +
                     n.mirror);
    });
    const int status = commands.run();
    // Whatever was done before Ctrl-C has been reported; nothing more ran.
    // An operation that Ctrl-C reached only after its plan was committed has
    // ended as it ended, and the status says so.
    return cli::interrupted() && status != cli::exit_ok ? cli::cancelled() : status;
}
