/*
 * Holds the command line's process-wide state, the interrupt token and the -q flag, in file-scope
 * variables reached only through these functions. It also writes the client's own messages to
 * standard error with the "cvpm: " prefix, and builds exit statuses from them.
 */
#include "cli/diagnostics.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "text/string_helpers.h"

namespace cli {

namespace {
operations::cancel_token g_interrupt;
bool g_quiet = false;
}  // namespace

void say(const std::string& text) {
    // Standard output is flushed first, so text printed before the message appears before it when
    // both streams share a terminal.
    std::fflush(stdout);
    // Reasons name packages, archive entries and addresses from outside: one
    // line each, whatever they hold.
    std::fprintf(stderr, "cvpm: %s\n", string_helpers::shown_text(text).c_str());
    std::fflush(stderr);
}

int fail(const std::string& reason) {
    say(reason);
    return exit_failed;
}

int cancelled() {
    say("cancelled");
    return exit_interrupted;
}

// noexcept because it is called from the SIGINT handler.
void note_interrupt() noexcept { g_interrupt.request(); }
bool interrupted() { return g_interrupt.requested(); }
const operations::cancel_token* interrupt_token() { return &g_interrupt; }

void set_quiet(bool quiet) { g_quiet = quiet; }
bool quiet() { return g_quiet; }

bool stderr_is_capable_terminal() {
    // isatty returns 1 only for a terminal. An unset or empty TERM, or "dumb", counts as unable to
    // take escape sequences.
    if (::isatty(STDERR_FILENO) != 1) return false;
    const char* term = std::getenv("TERM");
    return term && *term && std::string_view(term) != "dumb";
}

}  // namespace cli
