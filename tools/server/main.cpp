// cvpm-server: serves a package repository over HTTP or HTTPS.
//
//   cvpm-server --root REPO_DIR [--port N] [--bind ADDRESS] [--cert FILE --key FILE]
//               [--users FILE] [--access-log FILE] [--remember-logins N]
//               [--remember-logins-per-user N] [--fault NAME [--fault-arg VALUE]] [--auth-only]
//
// With --auth-only it serves no files: it answers a web server's
// authentication subrequests (nginx auth_request) with 204 or 403, judging the
// original request that the X-Original-URI header names.
//
// The first line on standard output is the port it listens on (useful with
// --port 0). SIGTERM or SIGINT stops it cleanly; SIGHUP makes it read the
// restricted list again (it also does so by itself when the list changes).
#include <pthread.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

#include "tools/common/repository_layout.h"
#include "tools/server/access_log.h"
#include "tools/server/faults.h"
#include "tools/server/http_listener.h"
#include "tools/server/load_config.h"
#include "tools/server/request_handler.h"

namespace {

// The signals that only the main thread receives, by sigwait.
sigset_t waited_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

std::optional<std::string> read_text(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int run(int argc, char** argv) {
    CLI::App app{"Serves a package repository"};
    std::string root, bind = "127.0.0.1", cert, key, users, fault_name = "none", fault_arg,
                      log_file;
    int port = 8080;
    std::size_t remembered_logins = package_server::replay_guard::default_capacity;
    std::size_t remembered_per_user = package_server::replay_guard::default_per_user;
    app.add_option("--root", root, "Repository folder")->required();
    app.add_option("--port", port, "Port; 0 picks a free one")->check(CLI::Range(0, 65535));
    app.add_option("--bind", bind, "Address to listen on");
    auto* cert_opt = app.add_option("--cert", cert, "Certificate (PEM) for HTTPS");
    auto* key_opt = app.add_option("--key", key, "Private key (PEM) for HTTPS");
    cert_opt->needs(key_opt);
    key_opt->needs(cert_opt);
    app.add_option("--users", users, "Accounts file (default: users.json in the root)");
    app.add_option("--access-log", log_file, "Append method, path and status of each request");
    app.add_option("--remember-logins", remembered_logins,
                   "Accepted logins remembered for a day, so that none can be replayed")
        ->check(CLI::PositiveNumber);
    app.add_option("--remember-logins-per-user", remembered_per_user,
                   "Of those, at most this many for any one user: a user's own volume pushes out only "
                   "that user's oldest logins")
        ->check(CLI::PositiveNumber);
    app.add_option("--fault", fault_name, "Misbehave on every request (for tests)")
        ->check([](const std::string& name) {
            return package_server::fault_from_name(name) ? std::string() : "unknown fault";
        });
    app.add_option("--fault-arg", fault_arg, "Argument of the fault");
    bool auth_only = false;
    app.add_flag("--auth-only", auth_only,
                 "Answer a web server's auth_request subrequests (204 or 403) instead of serving files");
    CLI11_PARSE(app, argc, argv);

    std::string err;
    auto config = package_server::load_config(
        root, users.empty() ? std::nullopt : std::optional<std::filesystem::path>(users), err);
    if (!config) {
        std::cerr << "cvpm-server: " << err << "\n";
        return 1;
    }
    // Files the web server can reach are judged by their place in the
    // published folder; a repository without one keeps its accounts among
    // them, which only a server that refuses to serve them may publish.
    if (auth_only && config->root != std::filesystem::path(root) / tool_common::published_folder) {
        std::cerr << "cvpm-server: --auth-only needs a repository written by cvpm-repo, with its "
                  << tool_common::published_folder << "/ folder\n";
        return 1;
    }
    config->active_fault = *package_server::fault_from_name(fault_name);
    config->fault_arg = fault_arg;
    config->remembered_logins = remembered_logins;
    config->remembered_logins_per_user = remembered_per_user;
    config->warn = [](const std::string& text) { std::cerr << "cvpm-server: " << text << std::endl; };
    config->auth_only = auth_only;

    package_server::access_log log;
    if (!log_file.empty() && !log.open(log_file)) {
        std::cerr << "cvpm-server: cannot open " << log_file << "\n";
        return 1;
    }

    package_server::listener_options listen{.bind = bind, .port = port};
    // Behind nginx every connection comes from nginx's address, so a bound
    // per address would be a bound on everyone.
    if (!auth_only) listen.per_address_limit = package_server::default_per_address_limit;
    if (!cert.empty()) {
        auto cert_pem = read_text(cert), key_pem = read_text(key);
        if (!cert_pem || !key_pem || cert_pem->empty() || key_pem->empty()) {
            std::cerr << "cvpm-server: cannot use the certificate or key\n";
            return 1;
        }
        listen.cert_pem = std::move(*cert_pem);
        listen.key_pem = std::move(*key_pem);
    }

    // Block the stop signals before any thread starts, so that every thread
    // inherits the mask and only the sigwait below receives them.
    signal(SIGPIPE, SIG_IGN);
    sigset_t signals = waited_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    package_server::request_handler handler(std::move(*config));
    auto listener = package_server::http_listener::start(
        listen, [&handler](const package_server::http_request& req) { return handler.handle(req); },
        log_file.empty() ? nullptr : &log, err);
    if (!listener) {
        std::cerr << "cvpm-server: " << err << "\n";
        return 1;
    }
    std::cout << listener->port() << std::endl;

    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) != 0) continue;
        if (received != SIGHUP) break;
        // A failure has been reported through warn.
        handler.reload_restricted(nullptr);
    }
    // Requests that a fault holds open are released first: stopping the
    // listener waits for every connection's thread.
    handler.shutdown();
    listener.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "cvpm-server: " << e.what() << "\n";
        return 1;
    }
}
