/*
 * Runs child programs for tests. run_program spawns a program with stdout and stderr piped and
 * collects both. test_server starts cvpm-server on port 0, reads the chosen port from its first
 * output line, and stop terminates and reaps it only once. The same machinery builds repositories
 * with cvpm-repo and makes certificates with openssl; both report failure by return value and
 * print the child's stderr.
 */
#include "testing/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/temp_env.h"

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// Closes its descriptor on destruction or reset; copying is deleted so the descriptor is closed
// once.
struct fd_owner {
    int fd = -1;
    fd_owner() = default;
    explicit fd_owner(int f) : fd(f) {}
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
    ~fd_owner() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct pipe_pair {
    fd_owner read, write;
    bool open() {
        int fds[2];
        // O_CLOEXEC keeps these ends out of children; the dup2 in spawn makes an uncloexec copy,
        // so only stdout or stderr reaches the child.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read.fd = fds[0];
        write.fd = fds[1];
        return true;
    }
};

struct spawn_actions {
    posix_spawn_file_actions_t actions;
    spawn_actions() { posix_spawn_file_actions_init(&actions); }
    ~spawn_actions() { posix_spawn_file_actions_destroy(&actions); }
};

// Starts argv with the given descriptors as its stdout and stderr (-1: inherit).
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
    spawn_actions sa;
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&sa.actions, out_fd, STDOUT_FILENO);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&sa.actions, err_fd, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH when argv[0] has no slash; a nonzero return gives -1.
    if (posix_spawnp(&pid, args[0], &sa.actions, nullptr, args.data(), environ) != 0) return -1;
    return pid;
}

// The status of a normal exit; death by a signal maps to -1.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

program_result run_program(const std::vector<std::string>& argv) {
    program_result result;
    pipe_pair out, err;
    // Any setup failure returns the default result: exit code -1 and empty output.
    if (argv.empty() || !out.open() || !err.open()) return result;
    pid_t pid = spawn(argv, out.write.fd, err.write.fd);
    // The parent's write ends are closed so the reads see end of file once the child, the last
    // writer, exits.
    out.write.reset();
    err.write.reset();
    if (pid < 0) return result;

    // Both pipes are drained together, so a child filling one pipe cannot stall while the parent
    // waits on the other.
    pollfd fds[2] = {{out.read.fd, POLLIN, 0}, {err.read.fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    while (open_streams > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR count as readable so end of file is seen; poll ignores slots set
            // to -1.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[8192];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) sinks[i]->append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    int status = 0;
    // Retries on EINTR so the child is reaped before its status is used.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = exit_code_of(status);
    return result;
}

fs::path server_binary() { return CVPM_SERVER_BINARY; }
fs::path test_server_binary() { return CVPM_TEST_SERVER_BINARY; }
fs::path repo_binary() { return CVPM_REPO_BINARY; }

test_server::test_server(const server_options& o) : https_(o.cert.has_value()) {
    // Any fault selects the fault-injection build; --port 0 makes the server choose its own port.
    const fs::path program = o.fault.empty() ? server_binary() : test_server_binary();
    std::vector<std::string> argv = {program.string(), "--root", o.root.string(),
                                     "--port", "0", "--bind", "127.0.0.1"};
    if (o.users) argv.insert(argv.end(), {"--users", o.users->string()});
    if (o.cert && o.key) argv.insert(argv.end(), {"--cert", o.cert->string(), "--key", o.key->string()});
    if (!o.fault.empty()) argv.insert(argv.end(), {"--fault", o.fault});
    if (!o.fault_arg.empty()) argv.insert(argv.end(), {"--fault-arg", o.fault_arg});
    if (o.access_log) argv.insert(argv.end(), {"--access-log", o.access_log->string()});
    if (o.auth_only) argv.push_back("--auth-only");
    if (o.remember_logins)
        argv.insert(argv.end(), {"--remember-logins", std::to_string(*o.remember_logins)});

    pipe_pair out;
    if (!out.open()) throw std::runtime_error("test_server: pipe failed");
    // Only stdout is piped; stderr is inherited, so server messages appear in the test output.
    pid_ = spawn(argv, out.write.fd, -1);
    out.write.reset();
    if (pid_ < 0) throw std::runtime_error("test_server: cannot start " + argv[0]);

    // The port is the whole first line.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reads in small chunks until a newline arrives, with each poll bounded by the time left; end
    // of file, a poll error or a timeout leaves the loop.
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out.read.fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[64];
        ssize_t n = ::read(out.read.fd, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    try {
        // stoi takes the leading digits, for example "40123\n" gives 40123; an unparsable or
        // out-of-range line throws and maps to 0.
        if (line.find('\n') != std::string::npos) port_ = std::stoi(line);
    } catch (const std::exception&) {
        port_ = 0;
    }
    if (port_ <= 0) {
        // The child is stopped and reaped here because a constructor that throws never runs the
        // destructor.
        stop();
        throw std::runtime_error("test_server: cvpm-server did not report a port (got \"" +
                                 line + "\")");
    }
}

test_server::~test_server() { stop(); }

std::string test_server::base_url() const {
    return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

int test_server::stop() {
    // A stored exit code makes repeat calls, including the destructor's, return it without
    // signalling again.
    if (exit_code_) return *exit_code_;
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exit_code_ = exit_code_of(status);
            break;
        }
        // Any waitpid error other than EINTR ends the wait with -1.
        if (r < 0 && errno != EINTR) {
            exit_code_ = -1;
            break;
        }
        // After 10 s the server is killed and reaped with a blocking wait, and the result is -1
        // whatever its status.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            exit_code_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return *exit_code_;
}

bool build_repository(const fs::path& source, const fs::path& out) {
    program_result r = run_program({repo_binary().string(), "build", source.string(), out.string()});
    // cvpm-repo's stderr is printed only on failure, to explain the false result.
    if (r.exit_code != 0) std::fprintf(stderr, "%s", r.err.c_str());
    return r.exit_code == 0;
}

std::optional<test_certificates> make_test_certificates(const fs::path& dir) {
    fs::create_directories(dir);
    // A configuration of our own, so the machine's openssl.cnf cannot add or
    // clash with extensions.
    const fs::path cnf = dir / "openssl-test.cnf";
    write_file(cnf,
               "[req]\n"
               "distinguished_name = dn\n"
               "prompt = no\n"
               "[dn]\n"
               "CN = cvpm test server\n"
               "[ca_ext]\n"
               "basicConstraints = critical,CA:TRUE\n"
               "keyUsage = critical,keyCertSign,cRLSign\n"
               "subjectKeyIdentifier = hash\n"
               "[server_ext]\n"
               "basicConstraints = critical,CA:FALSE\n"
               "keyUsage = critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage = serverAuth\n"
               "subjectAltName = IP:127.0.0.1,DNS:localhost\n"
               "authorityKeyIdentifier = keyid\n");
    test_certificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const fs::path ca_key = dir / "ca.key", csr = dir / "server.csr";
    // Three runs: a self-signed CA with a new P-256 key, then a server key and request, then that
    // request signed by the CA with server_ext; both certificates last 2 days.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-config", cnf.string(), "-extensions", "ca_ext", "-subj",
         "/CN=cvpm test CA", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", ca_key.string(), "-out", c.ca_cert.string(), "-days", "2"},
        {"openssl", "req", "-new", "-config", cnf.string(), "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", c.server_key.string(), "-out",
         csr.string()},
        {"openssl", "x509", "-req", "-in", csr.string(), "-CA", c.ca_cert.string(), "-CAkey",
         ca_key.string(), "-CAcreateserial", "-days", "2", "-extfile", cnf.string(),
         "-extensions", "server_ext", "-out", c.server_cert.string()},
    };
    // Stops at the first failing step and prints its stderr; files from earlier steps stay in dir.
    for (const auto& step : steps) {
        program_result r = run_program(step);
        if (r.exit_code != 0) {
            std::fprintf(stderr, "make_test_certificates: %s\n", r.err.c_str());
            return std::nullopt;
        }
    }
    return c;
}

void write_users_file(const fs::path& file,
                      const std::map<std::string, std::string>& digest_by_email) {
    // The std::map becomes a single JSON object with keys in e-mail order.
    write_file(file, nlohmann::json(digest_by_email).dump(2) + "\n");
}

// Binds port 0 for a kernel-chosen port and closes the socket at once, so nothing listens there
// afterwards.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace testing_support
