#pragma once
// What the command line says on its own account, as opposed to the reports of
// the operations: every such line on standard error begins with "cvpm: ", so
// that people and scripts can tell the two apart.
#include <string>

#include "operations/report.h"

namespace cli {

// Exit statuses.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_interrupted = 130;  // 128 + SIGINT, as shells report it

// "cvpm: " + text on standard error.
void say(const std::string& text);
// say(reason); the failure status.
int fail(const std::string& reason);
// say("cancelled"); the status after Ctrl-C.
int cancelled();

// Set from the SIGINT handler: the command line's cancel token, which every
// operation it runs is given, and which it reads between operations.
void note_interrupt() noexcept;
bool interrupted();
const operations::cancel_token* interrupt_token();

// -q: status lines are held back, and shown only when the operation fails.
void set_quiet(bool quiet);
bool quiet();

// Standard error is a terminal that takes escape sequences (not TERM=dumb).
bool stderr_is_capable_terminal();

}  // namespace cli
