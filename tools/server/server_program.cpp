#include "tools/server/server_program.h"

#include <pthread.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <memory>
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

int run(int argc, char** argv, const std::string& program, request_front* front) {
    CLI::App app{"Serves a package repository", program};
    std::string root, bind = "127.0.0.1", cert, key, users, log_file;
    int port = 8080;
    std::size_t remembered_logins = replay_guard::default_capacity;
    std::size_t remembered_per_user = replay_guard::default_per_user;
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
    bool auth_only = false;
    app.add_flag("--auth-only", auth_only,
                 "Answer a web server's auth_request subrequests (204 or 403) instead of serving files");
    if (front) front->add_options(app);
    CLI11_PARSE(app, argc, argv);

    const std::string said = program + ": ";
    std::string err;
    auto config = load_config(root, users.empty() ? std::nullopt : std::optional<std::filesystem::path>(users), &err);
    if (!config) {
        std::cerr << said << err << "\n";
        return 1;
    }
    // Files the web server can reach are judged by their place in the
    // published folder; a repository without one keeps its accounts among
    // them, which only a server that refuses to serve them may publish.
    if (auth_only && config->root != std::filesystem::path(root) / tool_common::published_folder) {
        std::cerr << said << "--auth-only needs a repository written by cvpm-repo, with its "
                  << tool_common::published_folder << "/ folder\n";
        return 1;
    }
    config->remembered_logins = remembered_logins;
    config->remembered_logins_per_user = remembered_per_user;
    config->warn = [said](const std::string& text) { std::cerr << said << text << std::endl; };
    config->auth_only = auth_only;

    access_log log;
    if (!log_file.empty() && !log.open(log_file)) {
        std::cerr << said << "cannot open " << log_file << "\n";
        return 1;
    }

    listener_options listen{.bind = bind, .port = port};
    // Behind nginx every connection comes from nginx's address, so a bound
    // per address would be a bound on everyone.
    if (!auth_only) listen.per_address_limit = default_per_address_limit;
    if (!cert.empty()) {
        auto cert_pem = read_text(cert), key_pem = read_text(key);
        if (!cert_pem || !key_pem || cert_pem->empty() || key_pem->empty()) {
            std::cerr << said << "cannot use the certificate or key\n";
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

    request_handler handler(std::move(*config));
    auto respond = [&handler, front](const http_request& req) {
        if (front)
            if (auto answer = front->answer(req, handler)) return std::move(*answer);
        return handler.handle(req);
    };
    auto listener = http_listener::start(listen, respond, log_file.empty() ? nullptr : &log, &err);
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
