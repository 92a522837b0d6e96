#include "cli/commands.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/console_report.h"
#include "config/config.h"
#include "operations/operations.h"
#include "packages/local_database.h"
#include "text/string_helpers.h"
#include "text/utf8.h"

namespace cli {

namespace {

using operations::perform;

std::optional<package_info::package> find_package(const std::string& name) {
    const auto id = local_database::get_package_id(name);
    if (id < 0) {
        std::cerr << "No package named " << name << " in the catalogue (try 'cvpm update').\n";
        return std::nullopt;
    }
    return local_database::load_one_package(id);
}

std::string version_of(const package_info::package& p) { return std::string(package_info::text_of(p.version)); }
std::string name_of(const package_info::package& p) { return std::string(package_info::text_of(p.name)); }

// Prints what an install would do; false when a conflict would refuse it.
bool print_install_plan(const package_info::package& p) {
    const auto plan = operations::plan_install(p);
    std::cout << "Would download and install, in this order:\n";
    for (const auto& q : plan.packages)
        std::cout << "  " << name_of(q) << " " << version_of(q) << "\n";
    if (plan.conflicts.empty()) return true;
    std::cout << "Refused: installed packages conflict with this installation:\n";
    for (const auto& c : plan.conflicts)
        std::cout << "  " << c.installed_name << " (named by "
                  << string_helpers::concat_array(c.named_by) << ")\n";
    return false;
}

// One line from the terminal without echo, for passwords.
std::string read_secret(const char* prompt) {
    std::cerr << prompt << std::flush;
    termios old_attr {};
    const bool tty = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &old_attr) == 0;
    if (tty) {
        termios quiet = old_attr;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old_attr);
        std::cerr << "\n";
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

int run_operation(int op, const std::optional<std::string>& name) {
    console_report out;
    const int result = perform(op, std::ref(out), name, [&out](const operations::progress_info& p) { out.show_progress(p); });
    if (result == 1) return exit_ok;
    if (const auto why = operations::last_failure_reason(); !why.empty()) std::cerr << "cvpm: " << why << "\n";
    return exit_failed;
}

int list_json(bool only_installed) {
    auto rows = operations::list_rows(only_installed);
    auto doc = nlohmann::ordered_json::array();
    if (rows)
        for (const auto& r : *rows) {
            nlohmann::ordered_json o;
            o["name"] = r.name;
            o["version"] = r.version;
            o["installed_version"] = r.installed_version ? nlohmann::ordered_json(*r.installed_version) : nullptr;
            o["upgradable"] = r.upgradable;
            doc.push_back(std::move(o));
        }
    std::cout << doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return exit_ok;
}

int info_json(const std::optional<std::string>& name) {
    nlohmann::ordered_json doc;
    if (name) {
        auto p = find_package(*name);
        if (!p) return exit_failed;
        doc["package"] = nlohmann::ordered_json::parse(package_info::package_to_json(*p));
        doc["installed"] = local_database::is_package_installed_obj(*p);
    } else {
        const auto& s = config::current();
        doc["available_packages"] = local_database::get_available_count();
        doc["installed_packages"] = local_database::get_installed_count();
        doc["server"] = s.base_url.value_or("");
        doc["username"] = s.username ? nlohmann::ordered_json(*s.username) : nullptr;
    }
    std::cout << doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return exit_ok;
}

int install_command(const std::string& name, bool dry_run) {
    // The same decision as the graphical client's Install button.
    const auto action = operations::decide_install(name);
    const bool upgrade = action == operations::install_action::upgrade;
    if (!dry_run) return run_operation(operations::operation_for(action), name);
    auto p = find_package(name);
    if (!p) return exit_failed;
    if (upgrade) return upgrade_command(name, true);
    return print_install_plan(*p) ? exit_ok : exit_failed;
}

int upgrade_command(const std::optional<std::string>& name, bool dry_run) {
    if (!dry_run) return run_operation(operations::op_upgrade, name);
    std::vector<package_info::package> targets;
    if (name) {
        auto p = find_package(*name);
        if (!p) return exit_failed;
        targets.push_back(*p);
    } else {
        targets = local_database::updates_available();
        if (targets.empty()) std::cout << "Nothing to upgrade.\n";
    }
    bool ok = true;
    for (const auto& p : targets) {
        // Kept in a string of its own: trim_right returns a view into its argument.
        const std::string installed(string_helpers::trim_right(local_database::get_installed_version(p.id)));
        std::cout << "Would upgrade " << name_of(p) << " from "
                  << (installed.empty() ? std::string("(not installed)") : installed) << " to "
                  << version_of(p) << "\n";
        ok = print_install_plan(p) && ok;
    }
    return ok ? exit_ok : exit_failed;
}

int remove_command(const std::string& name, bool dry_run) {
    if (!dry_run) return run_operation(operations::op_remove, name);
    auto p = find_package(name);
    if (!p) return exit_failed;
    if (!local_database::is_package_installed_obj(*p)) {
        std::cerr << name_of(*p) << " is not installed.\n";
        return exit_failed;
    }
    const auto files = operations::plan_remove(*p);
    std::cout << "Would delete " << files.size() << " files:\n";
    for (const auto& f : files) std::cout << "  " << f << "\n";
    return exit_ok;
}

int login_command(std::optional<std::string> email, bool password_from_stdin) {
    if (!email) {
        std::cerr << "Email address: " << std::flush;
        std::string line;
        std::getline(std::cin, line);
        email = std::string(string_helpers::trim(line));
    }
    std::string password;
    if (password_from_stdin) {
        std::getline(std::cin, password);
        if (!password.empty() && password.back() == '\r') password.pop_back();
    } else {
        password = read_secret("Password: ");
    }
    config::set_auth(*email, password);
    std::fill(password.begin(), password.end(), '\0');
    return run_operation(operations::op_test_login, std::nullopt);
}

int show_config() {
    const auto& s = config::current();
    std::cout << "Server: " << s.base_url.value_or("") << "\n"
              << "Directory: " << s.directory.value_or("") << "\n"
              << "Account: " << (s.username && s.password ? *s.username + " (stored)" : std::string("none")) << "\n"
              << "Settings file: " << config::settings_store_path() << "\n";
    return exit_ok;
}

int set_config(const std::string& key, const std::string& value) {
    bool ok = false;
    if (key == "server") {
        std::string url = value;
        // Request paths are appended directly to the server address.
        if (!url.empty() && url.back() != '/') url += '/';
        ok = config::set_base_url(url);
    } else if (key == "directory") {
        // The settings store is JSON, which holds only UTF-8: a path in
        // another encoding would be stored as a different path.
        if (!utf8::is_valid(value)) {
            std::cerr << "cvpm: the directory path is not valid UTF-8 and cannot be stored; "
                         "choose a path whose name is UTF-8\n";
            return exit_usage;
        }
        ok = config::set_directory(value);
    } else {
        std::cerr << "Unknown setting '" << key << "' (use server or directory).\n";
        return exit_usage;
    }
    if (!ok) {
        std::cerr << "Could not save the settings to " << config::settings_store_path() << "\n";
        return exit_failed;
    }
    return exit_ok;
}

}  // namespace cli
