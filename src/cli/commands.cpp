/*
 * Implements the install, upgrade, remove, update, download and install-from commands. A real run
 * goes through run_with_console, which builds a console_report, hands it, a progress lambda and
 * the shared interrupt token to one operation, and turns the result into an exit status. On
 * failure it prints the held status line and the reason. Dry runs never run an operation: they
 * plan from the local database and print what would happen. Install and upgrade with several names
 * pass each name through for_each_name, which stops at the first failure or at Ctrl-C, and a
 * successful install or upgrade ends with note_refused_flags_of_installed.
 */
#include "cli/commands.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>

#include "cli/console_report.h"
#include "cli/flags_command.h"
#include "config/config.h"
#include "flags/compiler_flags.h"
#include "operations/bundle.h"
#include "operations/operations.h"
#include "operations/removal.h"
#include "packages/local_database.h"
#include "text/string_helpers.h"

namespace cli {

namespace {

using operations::perform;

// The record a name stands for; otherwise says why there is none.
std::optional<package_info::package> find_package(const std::string& name) {
    // A negative id means the name is unknown; the reason is said here so callers only have to
    // return exit_failed.
    const auto id = local_database::get_package_id(name);
    if (id < 0) {
        say(operations::unknown_package_reason(name));
        return std::nullopt;
    }
    return local_database::load_one_package(id);
}

using string_helpers::shown_text;

std::string version_of(const package_info::package& p) { return std::string(package_info::text_of(p.version)); }
std::string name_of(const package_info::package& p) { return std::string(package_info::text_of(p.name)); }

// Prints what an install would do; false when a conflict would refuse it.
bool print_install_plan(const package_info::package& p) {
    // Missing dependencies are checked first, and only the first one is named; in that case
    // neither the order nor the conflicts are printed.
    const auto plan = operations::plan_install(p);
    if (!plan.missing.empty()) {
        std::cout << "Refused: " << shown_text(operations::missing_dependency_reason(plan.missing.front())) << "\n";
        return false;
    }
    std::cout << "Would download and install, in this order:\n";
    for (const auto& q : plan.packages)
        std::cout << "  " << shown_text(name_of(q)) << " " << shown_text(version_of(q)) << "\n";
    // The order is printed even when conflicts refuse the install, so both show. For example, two
    // packages and one conflict print two order lines, then the refusal, and return false.
    if (plan.conflicts.empty()) return true;
    std::cout << "Refused: installed packages conflict with this installation:\n";
    for (const auto& c : plan.conflicts)
        std::cout << "  " << shown_text(c.installed_name) << " (named by "
                  << shown_text(string_helpers::concat_array(c.named_by)) << ")\n";
    return false;
}

// Runs one step per name, in order, until one fails or Ctrl-C is pressed
// (main then ends with "cancelled").
int for_each_name(const std::vector<std::string>& names, const std::function<int(const std::string&)>& step) {
    for (const auto& name : names) {
        // Checked before each step, so Ctrl-C during the step for one name stops before the next
        // name. It returns exit_failed, not 130, because main reports the cancellation itself.
        if (interrupted()) return exit_failed;
        const int status = step(name);
        if (status != exit_ok) return status;
    }
    return exit_ok;
}

// "csvio 1.2 is installed and up to date, ..."
void say_up_to_date(const std::string& name) {
    // The id is not checked here; both callers reach this only after decide_install or
    // perform_install decided nothing_to_do for the same name.
    const auto p = local_database::load_one_package(local_database::get_package_id(name));
    const std::string installed = local_database::get_installed_version(p.id);
    say(shown_text(name_of(p)) + " " + shown_text(installed) +
        " is installed and up to date, with everything it needs (--reinstall installs it again)");
}

// After an install or upgrade, which rewrote the pkg-config files: what the
// builds of installed packages are not given.
int changed_packages(int status) {
    // Only after success, so a failed run ends with its reason and not with these notes.
    if (status == exit_ok) note_refused_flags_of_installed();
    return status;
}

int install_one(const std::string& name, bool dry_run, bool reinstall, const operations::operation_options& options) {
    if (!dry_run) {
        // The core decides what installing means, as for the graphical
        // client's Install button, and says what it decided.
        std::optional<operations::install_action> decided;
        // The decision is captured from inside the lambda because run_with_console gives back only
        // an exit status.
        const int status = run_with_console([&](const operations::report_fn& report,
                                                const operations::progress_fn& progress,
                                                const operations::cancel_token* cancel) {
            auto outcome = operations::perform_install(name, reinstall, report, progress, cancel, options);
            decided = outcome.decision;
            return outcome;
        });
        // An unset decision also compares unequal to nothing_to_do, so a run that failed before
        // deciding returns its status through changed_packages, which adds nothing on failure.
        if (decided != operations::install_action::nothing_to_do) return changed_packages(status);
        say_up_to_date(name);
        return status;
    }
    // A dry run decides by the same rule as the real install, then plans instead of performing.
    const auto action = operations::decide_install(name, reinstall);
    if (action == operations::install_action::nothing_to_do) {
        say_up_to_date(name);
        return exit_ok;
    }
    auto p = find_package(name);
    if (!p) return exit_failed;
    // An upgrade is planned by upgrade_command's dry-run path, which also prints the versions from
    // and to.
    if (action == operations::install_action::upgrade) return upgrade_command({name}, true);
    return print_install_plan(*p) ? exit_ok : exit_failed;
}

int upgrade_plan(const std::vector<package_info::package>& targets) {
    bool ok = true;
    for (const auto& p : targets) {
        const std::string installed = local_database::get_installed_version(p.id);
        std::cout << "Would upgrade " << shown_text(name_of(p)) << " from "
                  << (installed.empty() ? std::string("(not installed)") : shown_text(installed)) << " to "
                  << shown_text(version_of(p)) << "\n";
        // The call comes before the && so every target's plan is printed even after one has been
        // refused.
        ok = print_install_plan(p) && ok;
    }
    return ok ? exit_ok : exit_failed;
}

void print_removal_plan(const operations::removal_plan& plan, operations::dependents_rule rule) {
    // With a single package only the files are listed; the removal order is shown only when there
    // is more than one.
    if (plan.packages.size() > 1) {
        std::cout << "Would remove, in this order:\n";
        for (const auto& p : plan.packages) {
            const std::string installed = local_database::get_installed_version(p.id);
            std::cout << "  " << shown_text(name_of(p)) << " " << shown_text(installed) << "\n";
        }
    }
    const auto files = operations::plan_remove(plan);
    std::cout << "Would delete " << files.size() << " files:\n";
    for (const auto& f : files) std::cout << "  " << shown_text(f) << "\n";
    if (rule == operations::dependents_rule::leave_them && !plan.dependents.empty())
        std::cout << "Would leave installed without what they need: "
                  << shown_text(string_helpers::concat_array(plan.dependents)) << "\n";
}

// The reason, and what to do about it where the cause says: decided from the
// cause's values, never from the sentence, whose words may change.
void say_reason(const std::string& why, const operations::failure_cause& cause) {
    // cause.transfer marks a transfer failure; the hint is added only when the configured server
    // is the built-in default.
    const bool default_server = cause.transfer && config::current().base_url == config::default_server_url();
    say(why + (default_server ? " (the built-in default server; set yours with 'cvpm config set server URL')" : ""));
    // HTTP 401 or 403 for a named package adds the login hint; any other status shows the reason
    // alone.
    const bool refused = cause.http_status == 401 || cause.http_status == 403;
    if (refused && !cause.package.empty())
        say(cause.package + " needs an account that may download it: run 'cvpm login'");
}

}  // namespace

int run_operation(operations::op_code op, const std::optional<std::string>& name,
                  const operations::operation_options& options) {
    return run_with_console([&](const operations::report_fn& report, const operations::progress_fn& progress,
                                const operations::cancel_token* cancel) {
        return perform(op, report, name, progress, cancel, options);
    });
}

int run_with_console(const console_operation& operation) {
    console_report out;
    const auto progress = [&out](const operations::progress_info& p) { out.show_progress(p); };
    // std::ref makes the report callback refer to out instead of a copy, so status lines held
    // under -q land in the same held_status_ that show_held_status prints.
    const auto outcome = operation(std::ref(out), progress, interrupt_token());
    if (outcome.ok()) return exit_ok;
    // The held status line is printed for every failure, cancellation included.
    out.show_held_status();
    // After Ctrl-C main says "cancelled", which is the whole story.
    if (outcome.cancelled) return exit_failed;
    if (!outcome.reason.empty()) say_reason(outcome.reason, outcome.cause);
    return exit_failed;
}

int update_command() {
    const int status = run_operation(operations::op_update, std::nullopt);
    // Under -q the upgradable count is not said.
    if (status != exit_ok || quiet()) return status;
    // Counted by the rule the upgrade itself follows.
    const auto n = local_database::upgradable_ids().size();
    if (n == 1) say("1 installed package can be upgraded; run 'cvpm upgrade'");
    else if (n > 1) say(std::to_string(n) + " installed packages can be upgraded; run 'cvpm upgrade'");
    return status;
}

int install_command(const std::vector<std::string>& names, bool dry_run, bool reinstall,
                    const operations::operation_options& options) {
    return for_each_name(names,
                         [&](const std::string& name) { return install_one(name, dry_run, reinstall, options); });
}

int upgrade_command(const std::vector<std::string>& names, bool dry_run, const operations::operation_options& options) {
    if (names.empty()) {
        // With no names and no dry run, a single op_upgrade without a name upgrades every package.
        if (!dry_run) return changed_packages(run_operation(operations::op_upgrade, std::nullopt, options));
        const auto targets = local_database::updates_available();
        // upgrade_plan of an empty list prints nothing more and returns exit_ok.
        if (targets.empty()) std::cout << "Nothing to upgrade.\n";
        return upgrade_plan(targets);
    }
    return for_each_name(names, [&](const std::string& name) {
        // Each name is its own op_upgrade, so an earlier name stays upgraded when a later one
        // fails.
        if (!dry_run) return changed_packages(run_operation(operations::op_upgrade, name, options));
        auto p = find_package(name);
        // A named package that is not installed is still planned, shown as "(not installed)".
        return p ? upgrade_plan({*p}) : exit_failed;
    });
}

int remove_command(const std::vector<std::string>& names, bool dry_run, operations::dependents_rule rule) {
    // Decided by the same planning code as the removal itself; planned here
    // only when something is shown from it, since the removal plans again
    // under the lock.
    const bool shown = dry_run || rule == operations::dependents_rule::leave_them;
    const auto plan = shown ? operations::plan_removal(names, rule) : operations::removal_plan{};
    if (dry_run) {
        // A refused dry run fails with the refusal and prints no plan.
        if (!plan.refusal.empty()) return fail(plan.refusal);
        print_removal_plan(plan, rule);
        return exit_ok;
    }
    const int status = run_with_console([&](const operations::report_fn& report,
                                            const operations::progress_fn& progress,
                                            const operations::cancel_token* cancel) {
        return operations::perform_removal(names, rule, report, progress, cancel);
    });
    // The warning comes from the plan made before the removal. One dependent gives "stays ... what
    // it needs"; two or more give "stay ... what they need".
    if (status == exit_ok && rule == operations::dependents_rule::leave_them && !plan.dependents.empty())
        say("warning: " + string_helpers::concat_array(plan.dependents) + (plan.dependents.size() == 1 ? " stays" : " stay") +
            " installed without what " + (plan.dependents.size() == 1 ? "it needs" : "they need") +
            "; 'cvpm check' lists what is missing");
    return status;
}

int download_command(const std::vector<std::string>& names, const std::string& dir) {
    const int status = run_with_console([&](const operations::report_fn& report,
                                            const operations::progress_fn& progress,
                                            const operations::cancel_token* cancel) {
        return operations::download_bundle(names, dir, report, progress, cancel);
    });
    // The hint is not given under -q.
    if (status == exit_ok && !quiet()) say("the bundle in " + dir + " installs with 'cvpm install --from " + dir + " NAME'");
    return status;
}

int install_from_command(const std::string& dir, const std::vector<std::string>& names, bool dry_run, bool reinstall,
                         const operations::operation_options& options) {
    std::error_code ec;
    std::string path = std::filesystem::absolute(dir, ec).lexically_normal().string();
    if (ec || !std::filesystem::is_directory(path, ec)) return fail("no folder " + dir);
    if (path.back() != '/') path += '/';
    config::hold_server("file://" + path);
    // The catalogue is read from the folder first; if that fails, nothing is installed.
    const int status = update_command();
    if (status != exit_ok) return status;
    return install_command(names, dry_run, reinstall, options);
}

}  // namespace cli
