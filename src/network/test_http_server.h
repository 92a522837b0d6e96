#pragma once
// Test support: a real HTTP or HTTPS server on 127.0.0.1 inside the test
// process, with a record of the requests it saw, and a throw-away CA with a
// server certificate made by the openssl command line.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace network_test {

struct seen_request {
    std::string path;  // decoded, without the query
    std::string target;
    httplib::Headers headers;
    httplib::Params params;

    // Value of the first header of that name (any case), "" when absent.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class local_server {
public:
    // Plain HTTP.
    local_server();
    // HTTPS with the given PEM certificate and key.
    local_server(const std::filesystem::path& cert, const std::filesystem::path& key);
    ~local_server();
    local_server(const local_server&) = delete;
    local_server& operator=(const local_server&) = delete;

    // Register handlers here, then start().
    httplib::Server& routes() { return *server_; }
    void start();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" + path (https for a TLS server).
    std::string url(std::string_view path) const;

    std::vector<seen_request> requests() const;
    std::size_t request_count() const;
    // Set when the server is going down; slow handlers poll it.
    const std::atomic<bool>& stopping() const { return stopping_; }

private:
    void record(const httplib::Request& req);

    bool tls_ = false;
    std::unique_ptr<httplib::Server> server_;
    int port_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;
    std::vector<seen_request> seen_;
};

// For handlers that stall: waits until stopping is set (true) or the time is
// up (false).
bool wait_for_stop(const std::atomic<bool>& stopping, std::chrono::milliseconds at_most);

// A port on 127.0.0.1 with nobody listening.
int unused_port();

// A CA and a certificate for 127.0.0.1 signed by it.
struct test_pki {
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
};
// Made with the openssl command line below dir; throws when openssl fails.
test_pki make_test_pki(const std::filesystem::path& dir);

}  // namespace network_test
