#include "cli/commands.h"

#include <algorithm>
#include <functional>
#include <iostream>

#include "cli/console_report.h"
#include "config/config.h"
#include "flags/compiler_flags.h"
#include "operations/operations.h"
#include "packages/local_database.h"
#include "text/string_helpers.h"

namespace cli {

namespace {

using operations::perform;

// The record a name stands for; otherwise says why there is none.
std::optional<package_info::package> find_package(const std::string& name) {
    const auto id = local_database::get_package_id(name);
    if (id < 0) {
        say(operations::unknown_package_reason(name));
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

// Runs one step per name, in order, until one fails or Ctrl-C is pressed
// (main then ends with "cancelled").
int for_each_name(const std::vector<std::string>& names, const std::function<int(const std::string&)>& step) {
    for (const auto& name : names) {
        if (interrupted()) return exit_failed;
        const int status = step(name);
        if (status != exit_ok) return status;
    }
    return exit_ok;
}

int install_one(const std::string& name, bool dry_run, bool reinstall) {
    // The same decision as the graphical client's Install button.
    const auto action = operations::decide_install(name, reinstall);
    if (action == operations::install_action::nothing_to_do) {
        const auto p = local_database::load_one_package(local_database::get_package_id(name));
        const std::string installed(string_helpers::trim_right(local_database::get_installed_version(p.id)));
        say(name_of(p) + " " + installed +
            " is installed and up to date, with everything it needs (--reinstall installs it again)");
        return exit_ok;
    }
    if (!dry_run) return run_operation(operations::operation_for(action), name);
    auto p = find_package(name);
    if (!p) return exit_failed;
    if (action == operations::install_action::upgrade) return upgrade_command({name}, true);
    return print_install_plan(*p) ? exit_ok : exit_failed;
}

int upgrade_plan(const std::vector<package_info::package>& targets) {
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

bool same_name(const std::string& a, const std::string& b) { return string_helpers::compare_strings_insensitive(a, b); }

int remove_one(const std::string& name, bool dry_run, const std::vector<std::string>& all_names) {
    // Who needs the package is read before it goes; packages that this
    // command removes as well are no reason to warn.
    std::vector<std::string> needers;
    std::optional<package_info::package> p;
    if (const auto id = local_database::get_package_id(name); id >= 0) {
        p = local_database::load_one_package(id);
        if (local_database::is_package_installed_obj(*p))
            for (const auto& n : operations::needed_by(*p))
                if (std::none_of(all_names.begin(), all_names.end(), [&](const auto& x) { return same_name(x, n); }))
                    needers.push_back(n);
    }
    const auto warn = [&] {
        if (!needers.empty())
            say("warning: " + name_of(*p) + " is needed by " + string_helpers::concat_array(needers) +
                ", which " + (needers.size() == 1 ? "stays" : "stay") + " installed");
    };
    if (!dry_run) {
        const int status = run_operation(operations::op_remove, name);
        if (status == exit_ok) warn();
        return status;
    }
    if (!p) return fail(operations::unknown_package_reason(name));
    if (!local_database::is_package_installed_obj(*p)) return fail(name_of(*p) + " is not installed");
    const auto files = operations::plan_remove(*p);
    std::cout << "Would delete " << files.size() << " files:\n";
    for (const auto& f : files) std::cout << "  " << f << "\n";
    warn();
    return exit_ok;
}

// The reason, and what to do about it where the cause says: decided from the
// cause's values, never from the sentence, whose words may change.
void say_reason(const std::string& why, const operations::failure_cause& cause) {
    const bool default_server = cause.transfer && config::current().base_url == config::default_server_url();
    say(why + (default_server ? " (the built-in default server; set yours with 'cvpm config set server URL')" : ""));
    const bool refused = cause.http_status == 401 || cause.http_status == 403;
    if (refused && !cause.package.empty())
        say(cause.package + " needs an account that may download it: run 'cvpm login'");
}

}  // namespace

int run_operation(int op, const std::optional<std::string>& name) {
    console_report out;
    const auto progress = [&out](const operations::progress_info& p) {
        // perform() clears a cancel request when it starts; a Ctrl-C that
        // came just before must still stop the download.
        if (interrupted()) operations::request_cancel();
        out.show_progress(p);
    };
    const int result = perform(op, std::ref(out), name, progress);
    if (result == 1) return exit_ok;
    out.show_held_status();
    // After Ctrl-C main says "cancelled", which is the whole story.
    if (interrupted()) return exit_failed;
    if (const auto why = operations::last_failure_reason(); !why.empty())
        say_reason(why, operations::last_failure_cause());
    return exit_failed;
}

int update_command() {
    const int status = run_operation(operations::op_update, std::nullopt);
    if (status != exit_ok || quiet()) return status;
    // Counted by the rule the upgrade itself follows.
    const auto n = local_database::upgradable_ids().size();
    if (n == 1) say("1 installed package can be upgraded; run 'cvpm upgrade'");
    else if (n > 1) say(std::to_string(n) + " installed packages can be upgraded; run 'cvpm upgrade'");
    return status;
}

int install_command(const std::vector<std::string>& names, bool dry_run, bool reinstall) {
    return for_each_name(names, [&](const std::string& name) { return install_one(name, dry_run, reinstall); });
}

int upgrade_command(const std::vector<std::string>& names, bool dry_run) {
    if (names.empty()) {
        if (!dry_run) return run_operation(operations::op_upgrade, std::nullopt);
        const auto targets = local_database::updates_available();
        if (targets.empty()) std::cout << "Nothing to upgrade.\n";
        return upgrade_plan(targets);
    }
    return for_each_name(names, [&](const std::string& name) {
        if (!dry_run) return run_operation(operations::op_upgrade, name);
        auto p = find_package(name);
        return p ? upgrade_plan({*p}) : exit_failed;
    });
}

int remove_command(const std::vector<std::string>& names, bool dry_run) {
    return for_each_name(names, [&](const std::string& name) { return remove_one(name, dry_run, names); });
}

}  // namespace cli
