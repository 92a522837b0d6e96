// Bad answers from the package server. Each case points the client at a
// server that misbehaves on every request and runs the three operations that
// talk to it: refreshing the catalogue, testing the login and installing a
// package. None may hang past the transport's bounds (shortened here through
// networking::set_transfer_limits), succeed falsely, leave a partial file under a final
// name or in TMPDIR, or change the local catalogue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "network/transfer_limits.h"

#include "config/config.h"
#include "operations/operations.h"
#include "packages/local_database.h"
#include "tests/hostile/hostile_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::scoped_env;
using testing_support::server_options;
using testing_support::test_server;

// Connect bound 1 s, stall bound 2 s. An endless body is bounded by size, not
// by time: the transport's largest body, shortened for the tests the same way.
const networking::transfer_limits short_bounds{.connect_ms = 1000, .stall_seconds = 2,
                                               .max_text_bytes = 4194304, .max_archive_bytes = 4194304};
constexpr double bounds_seconds = 1 + 2;
// Time an operation may take beyond the bounds (process start, the install's
// bookkeeping, a slow sanitizer build).
constexpr double slack_seconds = 8;
constexpr auto deadline = std::chrono::seconds(40);

enum class endpoint {
    plain,            // http, the fault applied
    refused,          // a port where nothing listens
    https,            // https with a certificate the client trusts, the fault applied
    self_signed,      // https with a certificate nobody signed
    expired,          // https, trusted issuer, out of date
    wrong_host,       // https, trusted issuer, for another host name
    https_to_http,    // https that redirects every request to a plain http server
    mute_http,        // a socket that listens but never accepts, never speaks
    mute_https,       // the same, reached over https: the handshake never ends
};

struct fault_case {
    const char* name;
    endpoint where = endpoint::plain;
    std::string fault = {};
    std::string fault_arg = {};
    // A well-behaved control, or a fault that spares this request.
    bool update_ok = false, login_ok = false, install_ok = false;
};

const fault_case faults[] = {
    {"well_behaved_server", endpoint::plain, "", "", true, true, true},
    {"well_behaved_https_server", endpoint::https, "", "", true, true, true},
    {"connection_refused", endpoint::refused},
    {"status_500", endpoint::plain, "status500"},
    {"status_404", endpoint::plain, "status404"},
    {"status_401", endpoint::plain, "status401"},
    {"status_204_no_content", endpoint::plain, "status", "204"},
    {"status_302_without_location", endpoint::plain, "status", "302"},
    {"body_cut_short_of_its_length", endpoint::plain, "cut_body"},
    {"chunked_body_without_its_last_chunk", endpoint::plain, "truncated_chunked"},
    {"idle_server", endpoint::plain, "idle"},
    {"listener_that_never_answers", endpoint::mute_http},
    {"listener_that_never_answers_tls", endpoint::mute_https},
    {"slow_drip", endpoint::plain, "slow_drip", "1500"},
    {"endless_body", endpoint::plain, "endless"},
    {"redirect_loop", endpoint::plain, "redirect_loop"},
    {"redirect_from_https_to_http", endpoint::https_to_http, "redirect_to_http"},
    {"self_signed_certificate", endpoint::self_signed},
    {"expired_certificate", endpoint::expired},
    {"certificate_for_another_host", endpoint::wrong_host},
    {"html_page_instead_of_an_archive", endpoint::plain, "not_zip", "", true, true, false},
};

const char* const account = "dev@example.com";
const char* const password = "right";

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

// A loopback port whose connections the kernel completes but nobody reads.
class mute_listener {
public:
    mute_listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("mute_listener: no socket");
        port_ = ntohs(a.sin_port);
    }
    ~mute_listener() { ::close(fd_); }
    mute_listener(const mute_listener&) = delete;
    mute_listener& operator=(const mute_listener&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class bad_server : public testing_support::operations_fixture,
                   public ::testing::WithParamInterface<fault_case> {
protected:
    std::unique_ptr<mute_listener> mute;
    fs::path scratch = home.root() / "work" / "scratch";
    std::unique_ptr<test_server> faulty, plain_target;
    std::optional<hostile::bad_certificates> certs;

    void SetUp() override {
        repo.add({.id = 60, .name = "target", .files = {{"target/readme.txt", "hello"}, {"target/lib/t.a", "t"}}});
        serve();
        testing_support::write_users_file(repo.repo_dir() / "users.json",
                                          {{account, config::calc_md5(std::string(account) + password)}});
        ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
        config::set_auth(account, password);
        certs = hostile::make_bad_certificates(home.root() / "work" / "certs");
        ASSERT_TRUE(certs);
    }

    // Starts the server the case describes and returns its base URL.
    std::string start(const fault_case& c) {
        server_options o{.root = repo.repo_dir(), .fault = c.fault, .fault_arg = c.fault_arg};
        switch (c.where) {
            case endpoint::plain: break;
            case endpoint::refused: {
                test_server gone(repo.repo_dir());
                const std::string url = gone.base_url();
                gone.stop();
                return url;
            }
            case endpoint::mute_http:
            case endpoint::mute_https:
                mute = std::make_unique<mute_listener>();
                return std::string(c.where == endpoint::mute_https ? "https" : "http") + "://127.0.0.1:" +
                       std::to_string(mute->port()) + "/";
            case endpoint::https_to_http:
                plain_target = std::make_unique<test_server>(repo.repo_dir());
                o.fault_arg = plain_target->base_url();
                [[fallthrough]];
            case endpoint::https: o.cert = certs->good_cert, o.key = certs->good_key; break;
            case endpoint::self_signed: o.cert = certs->self_signed_cert, o.key = certs->self_signed_key; break;
            case endpoint::expired: o.cert = certs->expired_cert, o.key = certs->expired_key; break;
            case endpoint::wrong_host: o.cert = certs->wrong_host_cert, o.key = certs->wrong_host_key; break;
        }
        faulty = std::make_unique<test_server>(o);
        return faulty->base_url();
    }
};

TEST_P(bad_server, gives_no_false_success_no_hang_and_no_trace) {
    const fault_case& c = GetParam();
    networking::scoped_transfer_limits bounds(short_bounds);
    // The test CA is the only extra trust; a bundle named by the machine's
    // environment would take precedence over it. No proxy on loopback.
    scoped_env trust("SSL_CERT_FILE", certs->ca_cert.string());
    scoped_env no_bundle("CURL_CA_BUNDLE", std::nullopt);
    scoped_env no_proxy("no_proxy", std::string("127.0.0.1"));
    config::set_base_url(start(c));
    const auto catalogue = read_file(package_dir() / "data" / "available.csv");
    ASSERT_NE(catalogue, "");

    std::ostringstream figures;
    figures << "fault " << c.name;
    auto check = [&](operations::op_code op, const std::optional<std::string>& name, const std::string& op_name, bool ok) {
        SCOPED_TRACE(op_name);
        const auto before = hostile::fingerprint(home.root(), {"work"});
        const auto r = hostile::run_bounded(op, name, deadline, scratch);
        figures << ", " << op_name << " " << r.seconds << " s";
        if (!r.finished || r.crashed) {
            ADD_FAILURE() << r.how_it_ended;
            return r;
        }
        EXPECT_LE(r.seconds, bounds_seconds + slack_seconds);
        EXPECT_EQ(r.closing(), "Operation '" + op_name + (ok ? "' Successful!" : "' Failed"));
        EXPECT_TRUE(fs::is_empty(home.tmp())) << "a download or a piece of it stayed in TMPDIR";
        if (!ok) {
            auto after = hostile::fingerprint(home.root(), {"work"});
            hostile::forgive_bookkeeping(home.root(), before, after);
            EXPECT_TRUE(before == after) << hostile::describe_difference(before, after);
        }
        return r;
    };

    check(operations::op_update, std::nullopt, "UPDATE", c.update_ok);
    if (!c.update_ok) {
        EXPECT_EQ(read_file(package_dir() / "data" / "available.csv"), catalogue);
    }

    check(operations::op_test_login, std::nullopt, "TEST LOGIN", c.login_ok);

    const auto install = check(operations::op_install, "target", "INSTALL", c.install_ok);
    EXPECT_EQ(local_database::is_package_installed_id(60), c.install_ok);
    EXPECT_EQ(fs::exists(package_dir() / "target" / "readme.txt"), c.install_ok);
    if (!c.install_ok) {
        EXPECT_EQ(install.report.of_kind(4),
                  std::vector<std::string>{"Could not install target.  Try testing login first."});
    }

    hostile::print_figure(figures.str());
}

INSTANTIATE_TEST_SUITE_P(hostile, bad_server, ::testing::ValuesIn(faults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
