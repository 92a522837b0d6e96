#pragma once
// Test support: nginx started as a user would start it, from the repository's
// deploy/nginx.conf with only its placeholders filled in: its own runtime
// folder (pid, logs, temporary files), a free port on loopback, the published
// folder and the authentication instance's address. Stopped and reaped when
// the scope ends.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The nginx program, or nothing when it is not installed (tests then skip).
std::optional<std::filesystem::path> find_nginx();

// nginx writes a request's log line only after the answer has gone out, so a
// client can be done before the line exists. Returns the log once it holds
// `line`, or whatever it holds after 10 s (the caller's check then fails).
std::string log_once_it_holds(const std::filesystem::path& log_file, const std::string& line);

class nginx_server {
public:
    // Throws std::runtime_error when nginx does not start within 10 s.
    nginx_server(const std::filesystem::path& nginx, const std::filesystem::path& runtime_dir,
                 const std::filesystem::path& published_dir, int auth_port)
        : nginx_server(nginx, runtime_dir, published_dir, std::vector<int>{auth_port}) {}
    // Several authentication instances, listed in the upstream block one
    // "server" line each, as DEPLOYING.md describes.
    nginx_server(const std::filesystem::path& nginx, const std::filesystem::path& runtime_dir,
                 const std::filesystem::path& published_dir, const std::vector<int>& auth_ports);
    ~nginx_server();
    nginx_server(const nginx_server&) = delete;
    nginx_server& operator=(const nginx_server&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // The configuration as nginx read it.
    const std::filesystem::path& config_file() const { return config_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::filesystem::path config_;
};

}  // namespace testing_support
