#pragma once
// The command-line client's commands beyond plain operations: JSON output,
// dry-run plans, the settings and the login.
#include <optional>
#include <string>

namespace cli {

// Exit statuses.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;

// Runs one dispatcher operation with console output; the exit status follows
// its closing message.
int run_operation(int op, const std::optional<std::string>& name);

int list_json(bool only_installed);
int info_json(const std::optional<std::string>& name);
int install_command(const std::string& name, bool dry_run);
int upgrade_command(const std::optional<std::string>& name, bool dry_run);
int remove_command(const std::string& name, bool dry_run);
int login_command(std::optional<std::string> email, bool password_from_stdin);
int show_config();
int set_config(const std::string& key, const std::string& value);

}  // namespace cli
