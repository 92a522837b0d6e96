#pragma once
// The command-line client's commands: plain operations with console output,
// several names in one command, JSON output, dry-run plans, finding packages,
// the flags of one package, the settings and the account.
#include <optional>
#include <string>
#include <vector>

#include "cli/diagnostics.h"

namespace cli {

// Runs one dispatcher operation with console output. Its exit status: 0 when
// it succeeded, otherwise 1, with the reason (if one is known) after the
// closing line, unless Ctrl-C was pressed: whatever a command did, main then
// ends it with "cvpm: cancelled" and 130.
int run_operation(int op, const std::optional<std::string>& name);

// Refreshes the catalogue, then says how many installed packages an upgrade
// would upgrade (nothing when none would).
int update_command();

// install, remove and upgrade run one operation per name, in order, and stop
// at the first failure. An empty list of names upgrades every package.
int install_command(const std::vector<std::string>& names, bool dry_run, bool reinstall);
int upgrade_command(const std::vector<std::string>& names, bool dry_run);
int remove_command(const std::vector<std::string>& names, bool dry_run);

// only_upgradable: the installed packages that "cvpm upgrade" would upgrade.
int list_command(bool only_installed, bool only_upgradable, bool as_json);
int info_command(const std::optional<std::string>& name, bool as_json);
int search_command(const std::vector<std::string>& words, bool as_json);

int login_command(std::optional<std::string> email, bool password_from_stdin, bool check);
int logout_command();
int show_config();
int get_config(const std::string& key);
int set_config(const std::string& key, const std::string& value);

}  // namespace cli
