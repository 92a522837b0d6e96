#pragma once
// The command-line client's commands: plain operations with console output,
// several names in one command, JSON output, dry-run plans, finding packages,
// the flags of one package, the settings and the account.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/diagnostics.h"
#include "operations/operations.h"
#include "operations/removal.h"
#include "operations/report.h"

namespace cli {

// Runs one dispatcher operation with console output. Its exit status: 0 when
// it succeeded, otherwise 1, with the reason (if one is known) after the
// closing line, unless Ctrl-C was pressed: whatever a command did, main then
// ends it with "cvpm: cancelled" and 130.
int run_operation(operations::op_code op, const std::optional<std::string>& name,
                  const operations::operation_options& options = {});
// The same for any operation that takes a report callback, a progress
// observer and the command line's cancel token.
using console_operation = std::function<operations::operation_result(
    const operations::report_fn&, const operations::progress_fn&, const operations::cancel_token*)>;
int run_with_console(const console_operation& operation);

// Refreshes the catalogue, then says how many installed packages an upgrade
// would upgrade (nothing when none would).
int update_command();

// install and upgrade run one operation per name, in order, and stop at the
// first failure. An empty list of names upgrades every package.
int install_command(const std::vector<std::string>& names, bool dry_run, bool reinstall,
                    const operations::operation_options& options = {});
int upgrade_command(const std::vector<std::string>& names, bool dry_run,
                    const operations::operation_options& options = {});
// remove takes every name as one unit: all are checked first, and nothing
// goes when one cannot.
int remove_command(const std::vector<std::string>& names, bool dry_run, operations::dependents_rule rule);
// check: one line per problem of the installed set, after settling an
// interrupted operation when the database is free.
int check_command(bool as_json);
// For read-only commands: says on standard error that a journal shows an
// operation in progress or interrupted.
void note_interrupted_operation();

// only_upgradable: the installed packages that "cvpm upgrade" would upgrade.
int list_command(bool only_installed, bool only_upgradable, bool as_json);
int info_command(const std::optional<std::string>& name, bool as_json);
int search_command(const std::vector<std::string>& words, bool as_json);

int login_command(std::optional<std::string> email, bool password_from_stdin, bool check);
int logout_command();
int show_config();
int get_config(const std::string& key);
int set_config(const std::string& key, const std::string& value);
// The mirrors, in the order they are tried; one empty value clears them.
int set_mirrors(const std::vector<std::string>& urls);

// download NAMES --to DIR: an offline bundle (operations/bundle.h).
int download_command(const std::vector<std::string>& names, const std::string& dir);
// install --from DIR: the catalogue and the archives come from the folder
// DIR for this command only; the settings stay as they are.
int install_from_command(const std::string& dir, const std::vector<std::string>& names, bool dry_run, bool reinstall,
                         const operations::operation_options& options = {});

}  // namespace cli
