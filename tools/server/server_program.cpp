#include "tools/server/server_program.h"

#include <pthread.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include <CLI/CLI.hpp>

#include "tools/common/repository_layout.h"
#include "tools/server/access_log.h"
#include "tools/server/http_listener.h"
#include "tools/server/load_config.h"
#include "tools/server/request_handler.h"

namespace package_server {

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

// The command line's values, with the server's defaults.
struct server_options {
    std::string root, bind = "127.0.0.1", cert, key, users, log_file;
    int port = 8080;
    std::size_t remembered_logins = replay_guard::default_capacity;
    std::size_t remembered_per_user = replay_guard::default_per_user;
    bool auth_only = false;
};

void add_server_options(CLI::App& app, server_options& o) {
    app.add_option("--root", o.root, "Repository folder")->required();
    app.add_option("--port", o.port, "Port; 0 picks a free one")->check(CLI::Range(0, 65535));
    app.add_option("--bind", o.bind, "Address to listen on");
    auto* cert_opt = app.add_option("--cert", o.cert, "Certificate (PEM) for HTTPS");
    auto* key_opt = app.add_option("--key", o.key, "Private key (PEM) for HTTPS");
    cert_opt->needs(key_opt);
    key_opt->needs(cert_opt);
    app.add_option("--users", o.users, "Accounts file (default: users.json in the root)");
    app.add_option("--access-log", o.log_file, "Append method, path and status of each request");
    app.add_option("--remember-logins", o.remembered_logins,
                   "Accepted logins remembered for a day, so that none can be replayed")
        ->check(CLI::PositiveNumber);
    app.add_option("--remember-logins-per-user", o.remembered_per_user,
                   "Of those, at most this many for any one user: a user's own volume pushes out only "
                   "that user's oldest logins")
        ->check(CLI::PositiveNumber);
    app.add_flag("--auth-only", o.auth_only,
                 "Answer a web server's auth_request subrequests (204 or 403) instead of serving files");
}

// The repository's configuration with the command line's settings applied;
// nothing once the failure has been reported.
std::optional<server_config> configure(const server_options& o, const std::string& said) {
    std::string err;
    auto config = load_config(o.root, o.users.empty() ? std::nullopt : std::optional<std::filesystem::path>(o.users),
                              &err);
    if (!config) {
        std::cerr << said << err << "\n";
        return std::nullopt;
    }
    // Files the web server can reach are judged by their place in the
    // published folder; a repository without one keeps its accounts among
    // them, which only a server that refuses to serve them may publish.
    if (o.auth_only && config->root != std::filesystem::path(o.root) / tool_common::published_folder) {
        std::cerr << said << "--auth-only needs a repository written by cvpm-repo, with its "
                  << tool_common::published_folder << "/ folder\n";
        return std::nullopt;
    }
    config->remembered_logins = o.remembered_logins;
    config->remembered_logins_per_user = o.remembered_per_user;
    config->warn = [said](const std::string& text) { std::cerr << said << text << std::endl; };
    config->auth_only = o.auth_only;
    return config;
}

// Where and how to listen; nothing once the failure has been reported.
std::optional<listener_options> listening(const server_options& o, const std::string& said) {
    listener_options listen{.bind = o.bind, .port = o.port};
    // Behind nginx every connection comes from nginx's address, so a bound
    // per address would be a bound on everyone.
    if (!o.auth_only) listen.per_address_limit = default_per_address_limit;
    if (!o.cert.empty()) {
        auto cert_pem = read_text(o.cert), key_pem = read_text(o.key);
        if (!cert_pem || !key_pem || cert_pem->empty() || key_pem->empty()) {
            std::cerr << said << "cannot use the certificate or key\n";
            return std::nullopt;
        }
        listen.cert_pem = std::move(*cert_pem);
        listen.key_pem = std::move(*key_pem);
    }
    return listen;
}

// Starts the listener, prints its port, and answers requests until a stop
// signal; SIGHUP rereads the restricted list. The exit status.
int serve(server_config config, const listener_options& listen, access_log* log, request_front* front,
          const std::string& said) {
    // Block the stop signals before any thread starts, so that every thread
    // inherits the mask and only the sigwait below receives them.
    signal(SIGPIPE, SIG_IGN);
    sigset_t signals = waited_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    request_handler handler(std::move(config));
    auto respond = [&handler, front](const http_request& req) {
        if (front)
            if (auto answer = front->answer(req, handler)) return std::move(*answer);
        return handler.handle(req);
    };
    std::string err;
    auto listener = http_listener::start(listen, respond, log, &err);
    if (!listener) {
        std::cerr << said << err << "\n";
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
    // Requests that the front holds open are released first: stopping the
    // listener waits for every connection's thread.
    if (front) front->shutdown();
    listener.reset();
    return 0;
}

int run(int argc, char** argv, const std::string& program, request_front* front) {
    CLI::App app{"Serves a package repository", program};
    server_options options;
    add_server_options(app, options);
    if (front) front->add_options(app);
    CLI11_PARSE(app, argc, argv);

    const std::string said = program + ": ";
    auto config = configure(options, said);
    if (!config) return 1;
    access_log log;
    if (!options.log_file.empty() && !log.open(options.log_file)) {
        std::cerr << said << "cannot open " << options.log_file << "\n";
        return 1;
    }
    const auto listen = listening(options, said);
    if (!listen) return 1;
    return serve(std::move(*config), *listen, options.log_file.empty() ? nullptr : &log, front, said);
}

}  // namespace

int server_main(int argc, char** argv, const char* program, request_front* front) {
    try {
        return run(argc, argv, program, front);
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << "\n";
        return 1;
    }
}

}  // namespace package_server
