/*
 * Test helpers that check the tools through outside programs and raw sockets rather than the
 * project's own code. fetch runs curl, which writes the body to a temporary file and prints the
 * status and content type on stdout. send_header_lines opens a loopback TCP connection, floods the
 * server with header lines and records whether it hung up. The zip helpers run unzip and parse
 * what it prints. write_package_source and read_json write and read package folders on disk.
 */
#include "tools/tools_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <nlohmann/json.hpp>

#include "testing/temp_env.h"
#include "testing/test_server.h"

namespace tools_test {

namespace fs = std::filesystem;
using testing_support::run_program;

http_answer fetch(const std::string& url, const std::vector<std::string>& extra) {
    testing_support::scoped_temp_dir dir;
    const fs::path body = dir.path() / "body";
    std::vector<std::string> argv = {"curl", "-sS", "--path-as-is", "--max-time", "20",
                                     "-o", body.string(), "-w", "%{http_code} %{content_type}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    auto r = run_program(argv);
    http_answer a;
    a.curl_exit = r.exit_code;
    std::istringstream meta(r.out);
    meta >> a.status;
    // With -w output such as "200 text/html; charset=utf-8", >> takes the number, ws skips the
    // space, and getline keeps the rest, spaces included. If nothing parses, status keeps its
    // default of 0.
    std::getline(meta >> std::ws, a.content_type);
    a.body = testing_support::read_file(body);
    return a;
}

namespace {

struct socket_owner {
    int fd;
    explicit socket_owner(int f) : fd(f) {}
    socket_owner(const socket_owner&) = delete;
    socket_owner& operator=(const socket_owner&) = delete;
    ~socket_owner() {
        if (fd >= 0) ::close(fd);
    }
};

// EPIPE and ECONNRESET both mean the peer is gone. A send or receive timeout yields a different
// errno, so it does not count as a hang-up.
bool is_hang_up(int err) { return err == EPIPE || err == ECONNRESET; }

// False when the server hung up (hung_up set) or the send timed out.
bool send_all(int fd, std::string_view data, bool& hung_up) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // which would kill the test process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            hung_up = n < 0 && is_hang_up(errno);
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

flood_answer send_header_lines(int port, const std::string& path, const std::string& line,
                               std::size_t count) {
    flood_answer a;
    socket_owner s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval bound{20, 0};
    // If socket setup fails, the default answer comes back: sent_all and hung_up false, answer
    // empty. The timeouts limit each send and recv call to 20 s.
    if (s.fd < 0 || ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0 ||
        ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
        ::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return a;

    // Lines go out in blocks of about 64 KiB, so a server that hangs up early
    // is noticed early.
    std::string block;
    // A 100-byte line gives 65536/100 = 655 lines per block. A line longer than 64 KiB gives one
    // line per block. The inner max avoids dividing by zero when the line is empty.
    const std::size_t per_block = std::max<std::size_t>(1, 65536 / std::max<std::size_t>(1, line.size()));
    bool ok = send_all(s.fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n", a.hung_up);
    for (std::size_t sent = 0; ok && sent < count;) {
        const std::size_t n = std::min(per_block, count - sent);
        block.clear();
        for (std::size_t i = 0; i < n; ++i) block += line;
        ok = send_all(s.fd, block, a.hung_up);
        sent += n;
    }
    // The blank line that ends the headers goes out only if every block was sent.
    a.sent_all = ok && send_all(s.fd, "Connection: close\r\n\r\n", a.hung_up);

    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            a.answer.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // An orderly close, or a reset: the unread lines were thrown away.
        if (n == 0 || is_hang_up(errno)) a.hung_up = true;
        break;
    }
    return a;
}

bool unzip_accepts(const fs::path& zip) {
    return run_program({"unzip", "-tq", zip.string()}).exit_code == 0;
}

std::vector<std::string> zip_entries(const fs::path& zip) {
    auto r = run_program({"unzip", "-Z1", zip.string()});
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

std::string zip_entry(const fs::path& zip, const std::string& entry) {
    return run_program({"unzip", "-p", zip.string(), entry}).out;
}

void write_package_source(const fs::path& dir, const std::string& folder,
                          const nlohmann::json& members,
                          const std::map<std::string, std::string>& files) {
    testing_support::write_file(dir / folder / "package.json", members.dump(2));
    for (const auto& [path, content] : files)
        testing_support::write_file(dir / folder / "files" / path, content);
}

nlohmann::json read_json(const fs::path& file) {
    // Passing false disables exceptions, so malformed JSON returns a discarded value
    // (is_discarded() is true) instead of throwing.
    return nlohmann::json::parse(testing_support::read_file(file), nullptr, false);
}

}  // namespace tools_test
