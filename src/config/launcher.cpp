// Opening web pages and folders with the desktop's opener.
//
// The address can come from the server (a package's homepage), so it is never
// put into a shell command line: xdg-open is started directly with the address
// as its one argument, and only http and https addresses are opened.
//
// xdg-open that finds nothing to open with says so only through its exit
// status, so its verdict is awaited for a moment; without that the user would
// be told nothing while nothing opened.
#include <spawn.h>
#include <sys/wait.h>

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "config/config.h"
#include "text/string_helpers.h"

extern char** environ;

namespace config {

namespace {

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() &&
           string_helpers::compare_strings_insensitive(s.substr(0, prefix.size()), prefix);
}

// How long the opener has to say that it failed. One still running then is
// taken as opening (a browser started from it may run for hours).
constexpr int opener_wait_ms = 2000;

// What the waiting child tells the caller through its exit status.
enum opener_verdict : int {
    opened = 0,          // the opener ended with 0, or still runs after the wait
    not_started = 120,   // no opener could be started
    killed = 121,        // the opener ended by a signal
    // 1 ... 119: the opener's own non-zero exit status (cut to 119)
};

// Waits for the opener at most opener_wait_ms; only async-signal-safe calls,
// because this runs in a child forked from a program with threads.
[[noreturn]] void wait_for_opener(pid_t opener) {
    constexpr int step_ms = 20;
    for (int waited = 0; waited < opener_wait_ms; waited += step_ms) {
        int status = 0;
        const pid_t done = ::waitpid(opener, &status, WNOHANG);
        if (done == opener) {
            if (WIFSIGNALED(status)) ::_exit(killed);
            const int code = WEXITSTATUS(status);
            ::_exit(code == 0 ? opened : code < not_started ? code : not_started - 1);
        }
        if (done < 0 && errno != EINTR) ::_exit(opened);
        const timespec pause{0, step_ms * 1000000L};
        ::nanosleep(&pause, nullptr);
    }
    ::_exit(opened);
}

// Starts the opener and waits a moment for its verdict. The opener runs as a
// grandchild, so that one that goes on running is never left as a zombie of
// ours and no thread of ours has to wait for it beyond the moment.
bool start_opener(const std::string& argument, std::string* why) {
    std::string program = "xdg-open";
    std::string arg = argument;
    char* argv[] = {program.data(), arg.data(), nullptr};
    const pid_t child = ::fork();
    if (child < 0) {
        if (why) *why = "could not start xdg-open";
        return false;
    }
    if (child == 0) {
        pid_t grandchild = 0;
        if (posix_spawnp(&grandchild, argv[0], nullptr, nullptr, argv, environ) != 0) ::_exit(not_started);
        wait_for_opener(grandchild);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const int verdict = WIFEXITED(status) ? WEXITSTATUS(status) : not_started;
    if (verdict == opened) return true;
    if (why) {
        if (verdict == not_started) *why = "xdg-open could not be started (is xdg-utils installed?)";
        else if (verdict == killed) *why = "xdg-open was killed";
        else *why = "xdg-open failed with exit status " + std::to_string(verdict);
    }
    return false;
}

}  // namespace

bool open_url(const std::string& url, std::string* why) {
    const std::string u(string_helpers::trim(url));
    if (!starts_with_ci(u, "http://") && !starts_with_ci(u, "https://")) {
        if (why) *why = "only http and https addresses are opened";
        return false;
    }
    return start_opener(u, why);
}

bool open_package_directory(std::string* why) { return start_opener(get_base_directory(), why); }

std::string forgot_password_url() { return default_server_url() + "account/reset_password.html"; }

bool open_forgot_password(std::string* why) { return open_url(forgot_password_url(), why); }

}  // namespace config
