#pragma once
// Every user action that touches packages, the server or the flags database
// runs through perform(): the caller names the operation by its code and gets
// every title, text, status line and error through its report callback, and
// always one closing status line saying whether it worked.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "operations/report.h"
#include "packages/package_info.h"

namespace operations {

// Operation codes (5 is not used).
enum op_code : int {
    op_update = 1,
    op_install = 2,
    op_upgrade = 3,  // all packages, or one when a name is given
    op_remove = 4,
    op_info = 6,     // one package, or general information without a name
    op_test_login = 7,
    op_list = 8,
    op_list_installed = 9,
    op_homepage = 10,
    op_update_flags = 11,
};

enum class install_action { install, upgrade, reinstall, nothing_to_do };

// What the user allows an operation beyond the usual.
struct operation_options {
    // An install or upgrade may put a package's file where a file of the
    // user's stands (one no package lists); the user's file is kept as
    // NAME.cvpm-old. Another package's file still refuses it.
    bool force = false;
};

// Everything a front end learns from one operation, as values.
struct operation_result {
    int result = 0;          // 1 success, 0 failure: what the closing line states
    std::string reason;      // why it failed, in the user's terms; empty when it worked or nobody knows
    failure_cause cause;     // what the failure was, with the reason
    bool cancelled = false;  // it failed after its cancel token was set: nothing of it remains
    std::optional<install_action> decision;  // what an install request decided (perform_install)
    bool ok() const { return result == 1; }
};

// progress, when given, receives download progress while the operation runs;
// cancel, when given, is the front end's token that asks it to stop.
operation_result perform(op_code op, const report_fn& report,
                         const std::optional<std::string>& package_name = std::nullopt,
                         const progress_fn& progress = {}, const cancel_token* cancel = nullptr,
                         const operation_options& options = {});

// The result of an operation that ran in scope and worked or not.
operation_result result_of(const operation_scope& scope, bool ok);

// Asks to install a package, which means what decide_install says: an
// install, an upgrade, a reinstall, or nothing at all (result 1, no report,
// no closing line). The decision comes back in the result.
operation_result perform_install(const std::string& name, bool force_reinstall, const report_fn& report,
                                 const progress_fn& progress = {}, const cancel_token* cancel = nullptr,
                                 const operation_options& options = {});

// Removes the named installed packages as one unit (operations/removal.h),
// then rebuilds the flags, under the same lock, recovery and closing line
// ("REMOVE") as perform(op_remove), which removes one name with
// dependents_rule::refuse.
enum class dependents_rule;
operation_result perform_removal(const std::vector<std::string>& names, dependents_rule rule,
                                 const report_fn& report, const progress_fn& progress = {},
                                 const cancel_token* cancel = nullptr);

// The closing status line.
std::string closing_message(const std::string& operation_name, bool success);

// Refreshes the available list from the server. 1, or 0 when no answer came.
int update();
// 1 when the server accepts the stored account.
int login();

// Installs p with everything it needs, unless an installed package conflicts.
int install(const package_info::package& p, const report_fn& report, const operation_options& options = {});
int remove(const package_info::package& p);
int upgrade_all(const report_fn& report, const operation_options& options = {});
// Upgrades one installed package: the new archive is downloaded and checked
// before the installed copy is touched.
int upgrade_one(const package_info::package& p, const report_fn& report, const operation_options& options = {});
int update_flags(const report_fn& report);

void list(bool only_installed, const report_fn& report);
// The rows behind the list report, sorted by name; nothing when the catalogue
// has never been fetched.
struct list_row {
    std::int32_t id = -1;
    std::string name;
    std::string version;                           // available
    std::optional<std::string> installed_version;  // when installed
    bool upgradable = false;                       // the server has a later release
    package_info::package record;                  // the whole catalogue record
};
// record holds the members asked for (see package_info::member_set); name,
// version, id and date are always read.
std::optional<std::vector<list_row>> list_rows(bool only_installed,
                                               package_info::member_set wanted = package_info::members::all);
// One row as the list report, the search and the list of upgrades show it,
// without a line end: " i NAME - INSTALLED (Available: VERSION)" for an
// installed package, the last part only when the versions differ (always
// with show_available), and "   NAME - VERSION" otherwise. Name and
// versions are shown with their control characters escaped.
enum class available_shown { when_different, always };
std::string list_row_text(const list_row& row, available_shown available = available_shown::when_different);
int info(const std::string& name, const report_fn& report);
void general_info(const report_fn& report);

// What asking to install a package means, decided here for both front ends:
// a package that is not installed is installed; an installed one with a newer
// release on the server is upgraded; an installed, current one with every
// package it needs installed has nothing to do (the graphical client greys
// its Install button), unless force_reinstall asks to install it again; an
// installed, current one that misses part of what it needs is installed again
// (a reinstall), which brings the missing packages back.
install_action decide_install(const std::string& name, bool force_reinstall = false);
// The operation code that carries the action out; nothing for nothing_to_do.
std::optional<op_code> operation_for(install_action action);

// Why no package answers to name, in the user's terms: there is no catalogue
// yet, or the names it may have meant, or that the catalogue has no such name.
std::string unknown_package_reason(const std::string& name);

// What the information view shows beyond the record's own text.
struct package_details {
    std::vector<std::string> dependencies;  // direct, by name ("#ID" for an id the catalogue lacks)
    std::vector<std::string> conflicts;     // likewise
    // The first component of each installed file's path below the package
    // directory, folders with a "/" at the end; sorted, each once.
    std::vector<std::string> top_folders;
    // The installed packages whose dependency closure holds the package, by name, sorted.
    std::vector<std::string> needed_by;
};
package_details details_of(const package_info::package& p);
// package_details::needed_by alone.
std::vector<std::string> needed_by(const package_info::package& p);

// What an install would do, computed by the same code the install runs.
struct conflict {
    std::int32_t installed_id = -1;
    std::string installed_name;
    std::vector<std::string> named_by;  // packages of the closure that name it
};
// A dependency that the catalogue has no record of: there is nothing to
// download for it, so the installation is refused before any download.
struct missing_dependency {
    std::int32_t id = -1;
    std::string needed_by;  // the first package of the plan that names it
};
struct install_plan {
    std::vector<std::int32_t> ids;  // installation order, each id once
    std::vector<package_info::package> packages;
    std::vector<conflict> conflicts;
    std::vector<missing_dependency> missing;
};
// "NAME needs package #ID, which the catalogue does not have"
std::string missing_dependency_reason(const missing_dependency& m);
install_plan plan_install(const package_info::package& p);
// The files a removal would delete.
std::vector<std::string> plan_remove(const package_info::package& p);

}  // namespace operations
