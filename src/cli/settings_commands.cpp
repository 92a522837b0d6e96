// The settings and the account: config, config get/set, login and logout.
// Values are checked before they are stored, because a bad one would only
// show up later as a failure that seems to have nothing to do with it.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

#include "cli/commands.h"
#include "config/config.h"
#include "operations/operations.h"
#include "text/string_helpers.h"
#include "text/utf8.h"

namespace cli {

namespace {

// One line from the terminal without echo, for passwords.
std::string read_secret(const char* prompt) {
    std::cerr << prompt << std::flush;
    termios old_attr {};
    const bool tty = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &old_attr) == 0;
    if (tty) {
        termios quiet = old_attr;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old_attr);
        std::cerr << "\n";
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

bool starts_with_insensitive(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && string_helpers::compare_strings_insensitive(s.substr(0, prefix.size()), prefix);
}

// An http or https address with a host (and, if any, a port from 1 to 65535),
// without blanks or control characters.
bool is_server_url(const std::string& url) {
    if (!utf8::is_valid(url)) return false;
    if (std::any_of(url.begin(), url.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7f;
        }))
        return false;
    std::string_view rest(url);
    if (starts_with_insensitive(rest, "http://")) rest.remove_prefix(7);
    else if (starts_with_insensitive(rest, "https://")) rest.remove_prefix(8);
    else return false;
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
        if (!port.empty() && port.front() != ':') return false;
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon);
    }
    if (host.empty()) return false;
    if (port.empty()) return true;
    port.remove_prefix(1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return false;
    const int number = std::stoi(std::string(port));
    return number >= 1 && number <= 65535;
}

int not_saved(const std::string& why = {}) {
    return fail("could not save the settings to " + config::settings_store_path() + (why.empty() ? "" : ": " + why));
}

// A value that would make the store too large to read back is refused before
// anything is written: the next command would otherwise find no settings at
// all and start again from the defaults, account included.
std::optional<std::string> too_large_to_store(const std::string& key, const std::string& value) {
    config::settings wanted = config::current();
    (key == "server" ? wanted.base_url : wanted.directory) = value;
    auto why = config::unstorable(wanted);
    if (why) *why = "the " + std::string(key == "server" ? "server URL" : "directory path") + " (" +
                    std::to_string(value.size()) + " bytes) is too long to store: " + *why;
    return why;
}

}  // namespace

int login_command(std::optional<std::string> email, bool password_from_stdin, bool check) {
    if (!email) {
        std::cerr << "Email address: " << std::flush;
        std::string line;
        std::getline(std::cin, line);
        email = std::string(string_helpers::trim(line));
    }
    if (string_helpers::trim(*email).empty()) {
        say("an e-mail address is needed (cvpm login --email you@example.com)");
        return exit_usage;
    }
    std::string password;
    if (password_from_stdin) {
        std::getline(std::cin, password);
        if (!password.empty() && password.back() == '\r') password.pop_back();
    } else {
        password = read_secret("Password: ");
    }
    // Held for this process only until the server has accepted it: a refused
    // account must not replace one that works.
    config::hold_auth(*email, password);
    std::fill(password.begin(), password.end(), '\0');
    if (check) {
        const int status = run_operation(operations::op_test_login, std::nullopt);
        if (status != exit_ok) return status;
    }
    std::string why;
    return config::save_config(&why) ? exit_ok : not_saved(why);
}

int logout_command() {
    if (!config::current().username && !config::current().password) {
        say("no account is stored");
        return exit_ok;
    }
    return config::clear_auth() ? exit_ok : not_saved();
}

int show_config() {
    const auto& s = config::current();
    // A password in the server address is the user's to read with "config
    // get server", not to land in a pasted screen or a bug report.
    std::cout << "Server: " << string_helpers::shown_url(s.base_url.value_or("")) << "\n"
              << "Directory: " << string_helpers::shown_text(s.directory.value_or("")) << "\n"
              << "Account: "
              << (s.username && s.password ? string_helpers::shown_text(*s.username) + " (stored)" : std::string("none"))
              << "\n"
              << "Settings file: " << string_helpers::shown_text(config::settings_store_path()) << "\n";
    return exit_ok;
}

int get_config(const std::string& key) {
    const auto& s = config::current();
    std::optional<std::string> value;
    if (key == "server") value = s.base_url;
    else if (key == "directory") value = s.directory;
    else if (key == "email") value = s.username;
    if (!value) return fail(key == "email" ? "no account is stored" : "no " + key + " is set");
    std::cout << *value << "\n";
    return exit_ok;
}

int set_config(const std::string& key, const std::string& value) {
    bool ok = false;
    std::string why;
    if (key == "server") {
        if (!is_server_url(value)) {
            say("'" + value + "' is not an http or https URL with a host, such as https://packages.example.org/");
            return exit_usage;
        }
        std::string url = value;
        // Request paths are appended directly to the server address.
        if (url.back() != '/') url += '/';
        if (const auto refused = too_large_to_store(key, url)) {
            say(*refused);
            return exit_usage;
        }
        ok = config::set_base_url(url, &why);
    } else if (key == "directory") {
        // The settings store is JSON, which holds only UTF-8: a path in
        // another encoding would be stored as a different path.
        if (!utf8::is_valid(value)) {
            say("the directory path is not valid UTF-8 and cannot be stored; choose a path whose name is UTF-8");
            return exit_usage;
        }
        if (value.empty()) {
            say("the directory path is empty");
            return exit_usage;
        }
        // Relative to where the command ran, which later commands know nothing about.
        std::error_code ec;
        auto path = std::filesystem::absolute(value, ec).lexically_normal().string();
        if (ec) return fail("cannot make " + value + " an absolute path: " + ec.message());
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (const auto refused = too_large_to_store(key, path)) {
            say(*refused);
            return exit_usage;
        }
        ok = config::set_directory(path, &why);
    } else {
        say("unknown setting '" + key + "' (use server or directory)");
        return exit_usage;
    }
    return ok ? exit_ok : not_saved(why);
}

}  // namespace cli
