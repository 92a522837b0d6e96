/*
 * Starts nginx as a child process from the deploy configuration with its placeholders filled in,
 * and stops it again. The constructor picks a free loopback port and rewrites the template into
 * runtime_dir/nginx.conf. It then spawns nginx in the foreground and polls the port until it
 * accepts a connection, throwing if nginx exits or 10 s pass. The destructor sends SIGTERM, waits
 * about 10 s, then uses SIGKILL and reaps the child.
 */
#include "testing/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/temp_env.h"

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A port nothing listens on right now. nginx cannot be told to pick one
// itself, so there is a short window in which another program could take it.
int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    int port = 0;
    // Binding to port 0 makes the kernel assign a port, which getsockname reads back; any failed
    // step leaves port at 0, so the call throws.
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    // The socket is closed at once, which frees the port for nginx to bind.
    if (s >= 0) ::close(s);
    if (port == 0) throw std::runtime_error("nginx_server: no free port");
    return port;
}

bool accepts_connections(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    const bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0) ::close(s);
    return ok;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The next search starts after the inserted text, so a replacement that itself contains from
    // is not expanded again; for example, "@A@" to "x@A@" substitutes once per original
    // occurrence.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

// Re-reads the whole file every 10 ms until it contains line or the limit passes; a file that is
// not there yet reads as empty.
std::string log_once_it_holds(const fs::path& log_file, const std::string& line) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string log = read_file(log_file);
    while (log.find(line) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log = read_file(log_file);
    }
    return log;
}

std::optional<fs::path> find_nginx() {
    // The first executable among these fixed locations wins; PATH is not searched.
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
        if (::access(candidate, X_OK) == 0) return fs::path(candidate);
    return std::nullopt;
}

nginx_server::nginx_server(const fs::path& nginx, const fs::path& runtime_dir, const fs::path& published_dir,
                           const std::vector<int>& auth_ports) {
    fs::create_directories(runtime_dir);
    port_ = free_port();
    // Paths are made absolute so they do not depend on nginx's -p prefix or working directory.
    std::string conf = read_file(fs::path(CVPM_DEPLOY_DIR) / "nginx.conf");
    replace_all(conf, "@PORT@", std::to_string(port_));
    replace_all(conf, "@PUBLISHED@", fs::absolute(published_dir).string());
    // The upstream's "server @AUTH@;" line, once for each instance.
    const auto auth_at = conf.find("server @AUTH@;");
    if (auth_at == std::string::npos) throw std::runtime_error("nginx_server: nginx.conf has no \"server @AUTH@;\"");
    // The whole marker line is cut out, with its indentation and trailing newline; when the marker
    // is on the first line, rfind gives npos, and +1 turns it into 0.
    const auto line_start = conf.rfind('\n', auth_at) + 1, line_end = conf.find('\n', auth_at) + 1;
    const std::string line = conf.substr(line_start, line_end - line_start);
    std::string lines;
    for (int port : auth_ports) {
        std::string one = line;
        replace_all(one, "@AUTH@", "127.0.0.1:" + std::to_string(port));
        lines += one;
    }
    conf.replace(line_start, line_end - line_start, lines);
    replace_all(conf, "@RUNTIME@", fs::absolute(runtime_dir).string());
    config_ = runtime_dir / "nginx.conf";
    write_file(config_, conf);

    // In the foreground, so that it is this process's child. A root test run
    // (containers, CI) keeps the workers as root: nginx would otherwise drop
    // them to "nobody", who cannot read the private temporary folders.
    std::string globals = "daemon off;";
    if (::geteuid() == 0) globals += " user root;";
    std::vector<std::string> argv = {nginx.string(), "-p", runtime_dir.string(), "-c", config_.string(),
                                     "-e", (runtime_dir / "error.log").string(), "-g", globals};
    std::vector<char*> args;
    // The pointers refer into argv's strings, so argv must outlive the posix_spawn call.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Uses the given nginx path as is, without a PATH lookup, and passes this process's
    // environment.
    if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        pid_ = -1;
        throw std::runtime_error("nginx_server: cannot start " + nginx.string());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts_connections(port_)) {
        int status = 0;
        // A reaped child means nginx quit during startup; the error log it was told to write with
        // -e goes into the exception.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("nginx_server: nginx exited: " + read_file(runtime_dir / "error.log"));
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("nginx_server: nginx did not start within 10 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

nginx_server::~nginx_server() {
    // pid_ stays -1 when spawning failed or nginx exited during startup, so there is nothing to
    // stop.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);  // fast shutdown of the master and its workers
    int status = 0;
    // 500 polls of 20 ms give nginx about 10 s before SIGKILL; the blocking waitpid that follows
    // reaps it so no zombie remains.
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
}

}  // namespace testing_support
