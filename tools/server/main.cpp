// cvpm-server: serves a package repository over HTTP or HTTPS.
//
//   cvpm-server --root REPO_DIR [--port N] [--bind ADDRESS] [--cert FILE --key FILE]
//               [--users FILE] [--access-log FILE] [--remember-logins N]
//               [--fault NAME [--fault-arg VALUE]]
//
// The first line on standard output is the port it listens on (useful with
// --port 0). SIGTERM or SIGINT stops it cleanly.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <CLI/CLI.hpp>
#include <httplib.h>

#include "tools/server/faults.h"
#include "tools/server/load_config.h"
#include "tools/server/request_handler.h"

namespace {

// One line per request: method, path, status. The query is never written: it
// carries the account's salted password.
class access_log {
public:
    bool open(const std::string& file) {
        out_.open(file, std::ios::app);
        return static_cast<bool>(out_);
    }
    void write(const httplib::Request& req, const httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mutex_);
        out_ << req.method << ' ' << req.path << ' ' << res.status << std::endl;
    }

private:
    std::mutex mutex_;
    std::ofstream out_;
};

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

int run(int argc, char** argv) {
    CLI::App app{"Serves a package repository"};
    std::string root, bind = "127.0.0.1", cert, key, users, fault_name = "none", fault_arg,
                      log_file;
    int port = 8080;
    std::size_t remembered_logins = package_server::replay_guard::default_capacity;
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
    app.add_option("--fault", fault_name, "Misbehave on every request (for tests)")
        ->check([](const std::string& name) {
            return package_server::fault_from_name(name) ? std::string() : "unknown fault";
        });
    app.add_option("--fault-arg", fault_arg, "Argument of the fault");
    CLI11_PARSE(app, argc, argv);

    std::string err;
    auto config = package_server::load_config(
        root, users.empty() ? std::nullopt : std::optional<std::filesystem::path>(users), err);
    if (!config) {
        std::cerr << "cvpm-server: " << err << "\n";
        return 1;
    }
    config->active_fault = *package_server::fault_from_name(fault_name);
    config->fault_arg = fault_arg;
    config->remembered_logins = remembered_logins;

    access_log log;
    if (!log_file.empty() && !log.open(log_file)) {
        std::cerr << "cvpm-server: cannot open " << log_file << "\n";
        return 1;
    }

    // Block the stop signals before any thread starts, so that only the
    // watcher below receives them: the server's stop() is not safe to call
    // from a signal handler.
    signal(SIGPIPE, SIG_IGN);
    sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    package_server::request_handler handler(std::move(*config));
    std::unique_ptr<httplib::Server> server;
    if (!cert.empty()) server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    else server = std::make_unique<httplib::Server>();
    if (!server->is_valid()) {
        std::cerr << "cvpm-server: cannot use the certificate or key\n";
        return 1;
    }

    // Faults hold requests open; a larger pool keeps them from starving the rest.
    server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    server->Get(".*", [&handler](const httplib::Request& req, httplib::Response& res) {
        handler.handle(req, res);
    });
    // Idle keep-alive connections hold a worker; a short wait lets shutdown
    // finish quickly.
    server->set_keep_alive_timeout(1);
    if (!log_file.empty())
        server->set_logger([&log](const httplib::Request& req, const httplib::Response& res) {
            log.write(req, res);
        });

    int bound = port == 0 ? server->bind_to_any_port(bind)
                          : (server->bind_to_port(bind, port) ? port : -1);
    if (bound <= 0) {
        std::cerr << "cvpm-server: cannot listen on " << bind << ":" << port << "\n";
        return 1;
    }
    std::cout << bound << std::endl;

    std::atomic<bool> finished{false};
    std::thread watcher([&] {
        const timespec tick{0, 100 * 1000 * 1000};
        while (!finished) {
            if (sigtimedwait(&signals, nullptr, &tick) < 0) continue;
            handler.shutdown();
            // A stop that comes before the listening loop has started would be
            // lost, so wait for it to run.
            while (!finished && !server->is_running())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            server->stop();
            return;
        }
    });
    bool ok = server->listen_after_bind();
    finished = true;
    handler.shutdown();
    watcher.join();
    return ok ? 0 : 1;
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
