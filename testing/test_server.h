#pragma once
// Test support for everything that talks to a package server: a real
// cvpm-server on loopback, owned by a scope; the repository builder; a
// throw-away certificate authority for HTTPS; and a way to run a program and
// collect its output.
//
//   testing_support::scoped_temp_dir dir;
//   ASSERT_TRUE(testing_support::build_repository(source, dir.path() / "repo"));
//   testing_support::test_server server({.root = dir.path() / "repo"});
//   auto body = networking::get_url(server.base_url() + "package/index.json");
//
// For HTTPS, make certificates with make_test_certificates, pass cert and key,
// and let the client trust the CA through SSL_CERT_FILE (scoped_env).
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct program_result {
    int exit_code = -1;  // -1 when the program could not start or was killed
    std::string out;     // standard output
    std::string err;     // standard error
};

// Runs argv[0] (looked up in PATH unless it has a slash) and waits for it.
program_result run_program(const std::vector<std::string>& argv);

// The binaries built by this tree: the shipped server, and the same server
// with fault injection (--fault), which is never shipped.
std::filesystem::path server_binary();
std::filesystem::path test_server_binary();
std::filesystem::path repo_binary();

// Every member has an initializer, so designated initializers that name only
// some of them compile without warnings.
struct server_options {
    std::filesystem::path root{};                 // the repository folder
    std::optional<std::filesystem::path> users{}; // default: users.json in root
    std::optional<std::filesystem::path> cert{};  // cert and key together: HTTPS
    std::optional<std::filesystem::path> key{};
    // "" for a well-behaved server: the shipped cvpm-server. A fault runs
    // cvpm-test-server (see tools/server/faults.h).
    std::string fault{};
    std::string fault_arg{};
    std::optional<std::filesystem::path> access_log{};  // "METHOD PATH STATUS" lines
    std::optional<std::size_t> remember_logins{}; // default: the server's own cap
    bool auth_only = false;                       // answer auth_request subrequests only
};

// A cvpm-server (cvpm-test-server with a fault) on 127.0.0.1 and a free port, stopped and reaped when the
// scope ends. Throws std::runtime_error when it does not start within 10 s.
class test_server {
public:
    explicit test_server(const server_options& options);
    explicit test_server(const std::filesystem::path& root)
        : test_server(server_options{.root = root}) {}
    ~test_server();
    test_server(const test_server&) = delete;
    test_server& operator=(const test_server&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT/", or "https://..." when started with a certificate.
    std::string base_url() const;
    pid_t pid() const { return pid_; }

    // Sends SIGTERM and waits (SIGKILL after 10 s). Returns the exit code, -1
    // when it had to be killed; later calls return the same value.
    int stop();

private:
    pid_t pid_ = -1;
    int port_ = 0;
    bool https_ = false;
    std::optional<int> exit_code_;
};

// A port on loopback where nobody listens (one just bound and let go).
int closed_port();

// cvpm-repo build SOURCE OUT; true when it succeeded.
bool build_repository(const std::filesystem::path& source, const std::filesystem::path& out);

struct test_certificates {
    std::filesystem::path ca_cert;      // trust this one (SSL_CERT_FILE, --cacert)
    std::filesystem::path server_cert;  // for 127.0.0.1 and localhost
    std::filesystem::path server_key;
};
// A new CA and a server certificate signed by it, written into dir with the
// openssl command. Nothing when openssl fails.
std::optional<test_certificates> make_test_certificates(const std::filesystem::path& dir);

// A users file for cvpm-server: e-mail -> hex MD5 digest of e-mail + password.
void write_users_file(const std::filesystem::path& file,
                      const std::map<std::string, std::string>& digest_by_email);

}  // namespace testing_support
