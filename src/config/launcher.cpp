// Opening web pages and folders with the desktop's opener.
//
// The address can come from the server (a package's homepage), so it is never
// put into a shell command line: xdg-open is started directly with the address
// as its one argument, and only http and https addresses are opened.
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cerrno>

#include "config/config.h"
#include "text/string_helpers.h"

extern char** environ;

namespace config {

namespace {

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() &&
           string_helpers::compare_strings_insensitive(s.substr(0, prefix.size()), prefix);
}

// Starts the opener and returns at once. The opener runs as a grandchild, so
// that it is never left as a zombie of ours and no thread has to wait for it.
bool start_opener(const std::string& argument) {
    std::string program = "xdg-open";
    std::string arg = argument;
    char* argv[] = {program.data(), arg.data(), nullptr};
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        pid_t grandchild = 0;
        const int rc = posix_spawnp(&grandchild, argv[0], nullptr, nullptr, argv, environ);
        ::_exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool open_url(const std::string& url) {
    const std::string u(string_helpers::trim(url));
    if (!starts_with_ci(u, "http://") && !starts_with_ci(u, "https://")) return false;
    return start_opener(u);
}

bool open_package_directory() { return start_opener(get_base_directory()); }

std::string forgot_password_url() { return default_server_url() + "account/reset_password.html"; }

bool open_forgot_password() { return open_url(forgot_password_url()); }

}  // namespace config
