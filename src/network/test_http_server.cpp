#include "network/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace network_test {

namespace {
// A client that hangs up while the server still writes must not kill the test.
void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }
}  // namespace

local_server::local_server() : server_(std::make_unique<httplib::Server>()) { ignore_sigpipe(); }

local_server::local_server(const std::filesystem::path& cert, const std::filesystem::path& key)
    : tls_(true),
      server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {
    ignore_sigpipe();
    // A certificate or key that httplib could not load leaves the server invalid, so the
    // constructor throws rather than hand out a server that cannot listen.
    if (!server_->is_valid()) throw std::runtime_error("TLS server could not load its certificate");
}

// stop() makes listen_after_bind return, so the join that follows does not block.
local_server::~local_server() {
    stopping_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void local_server::start() {
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        // Returning Unhandled passes each request on to its route after it is recorded, so
        // requests to paths without a route are counted too.
        record(req);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server could not bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits at most 500 × 10 ms = 5 s for the server to report running, without throwing if it
    // never does.
    for (int i = 0; i < 500 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string local_server::url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
}

void local_server::record(const httplib::Request& req) {
    std::lock_guard guard(lock_);
    seen_.push_back({req.path, req.target, req.headers, req.params});
}

std::vector<seen_request> local_server::requests() const {
    std::lock_guard guard(lock_);
    return seen_;
}

std::size_t local_server::request_count() const {
    std::lock_guard guard(lock_);
    return seen_.size();
}

bool wait_for_stop(const std::atomic<bool>& stopping, std::chrono::milliseconds at_most) {
    const auto until = std::chrono::steady_clock::now() + at_most;
    while (!stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Returns the flag's final value: true only if it was set before the deadline passed.
    return stopping;
}

int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free loopback port, which getsockname then reports. The
    // socket is closed again, so the port is only known to have been free at that moment.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0) ::close(fd);
    if (port <= 0) throw std::runtime_error("no free port");
    return port;
}

namespace {

void run(const std::string& command) {
    // The command's output is discarded, and any nonzero exit status throws an error naming the
    // command.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// Wraps the path in single quotes for the shell.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

test_pki make_test_pki(const std::filesystem::path& dir) {
    test_pki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const auto ca_key = dir / "ca.key";
    const auto csr = dir / "server.csr";
    const auto ext = dir / "server.ext";
    std::ofstream(ext) << "basicConstraints=CA:FALSE\n"
                          "keyUsage=critical,digitalSignature,keyEncipherment\n"
                          "extendedKeyUsage=serverAuth\n"
                          "subjectAltName=IP:127.0.0.1\n"
                          "subjectKeyIdentifier=hash\n"
                          "authorityKeyIdentifier=keyid,issuer\n";
    const std::string ec_key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509" + ec_key + " -keyout " + quoted(ca_key) + " -out " +
        quoted(pki.ca_cert) + " -days 2 -subj '/CN=cvpm test CA'" +
        " -addext 'basicConstraints=critical,CA:TRUE'" +
        " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    run("openssl req -new" + ec_key + " -keyout " + quoted(pki.server_key) + " -out " +
        quoted(csr) + " -subj '/CN=127.0.0.1'");
    run("openssl x509 -req -in " + quoted(csr) + " -CA " + quoted(pki.ca_cert) + " -CAkey " +
        quoted(ca_key) + " -CAcreateserial -days 2 -extfile " + quoted(ext) + " -out " +
        quoted(pki.server_cert));
    return pki;
}

}  // namespace network_test
