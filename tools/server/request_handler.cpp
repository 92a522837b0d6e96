#include "tools/common/fd_owner.h"
#include "tools/server/request_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/common/repository_layout.h"
#include "tools/server/account_check.h"

namespace package_server {

namespace fs = std::filesystem;

namespace {

// Files up to this size are read whole; larger ones are streamed.
constexpr std::uint64_t in_memory_limit = 1 << 20;

using tools::fd_owner;

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

const char* content_type_for(std::string_view path) {
    if (ends_with(path, ".json")) return "application/json";
    if (ends_with(path, ".zip")) return "application/zip";
    if (ends_with(path, ".html")) return "text/html";
    if (ends_with(path, ".txt")) return "text/plain";
    return "application/octet-stream";
}

std::string read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

http_response plain(int status, const char* text) {
    http_response res;
    res.set_text(status, text, "text/plain");
    return res;
}


}  // namespace

request_handler::request_handler(server_config config)
    : config_(std::move(config)),
      files_(config_.root, config_.hidden),
      restricted_(config_.restricted_list_file, files_.root(), config_.warn),
      replays_(config_.remembered_logins, replay_guard::default_window, config_.remembered_logins_per_user) {}

bool request_handler::has_valid_account(const http_request& req) {
    if (has_percent_escape(req.query)) return false;
    auto query = parse_query(req.query);
    // Checked after the password, so only pairs that could log in take up
    // room: strangers cannot push real logins out of the memory. A replay gets
    // the same answer as a wrong password.
    return is_valid_account_query(config_.users, query) &&
           replays_.first_use(query["username"], query["salt"]);
}

http_response request_handler::handle(const http_request& req) {
    return config_.auth_only ? authorize(req) : serve(req);
}

namespace {

bool same_header_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

http_response request_handler::authorize(const http_request& req) {
    const auto header = std::find_if(req.headers.begin(), req.headers.end(),
                                     [](const auto& h) { return same_header_name(h.first, original_uri_header); });
    // Without the original target there is nothing to judge: refuse, so that a
    // web server configured without the header fails closed.
    if (header == req.headers.end()) return plain(403, "no original request to check\n");
    http_request original;
    split_target(header->second, original);

    http_response res;
    if (original.path != "/" + std::string(tool_common::login_test_path)) {
        // The path is the raw one the client sent; one that the web server
        // would normalise differently ("..", doubled slashes) does not resolve
        // here and so needs an account: an odd spelling never unlocks a file.
        const auto file = files_.resolve(original.path);
        if (file && !is_restricted(*file)) {
            res.status = 204;
            res.headers.emplace_back(access_header, "public");
            return res;
        }
    }
    if (!has_valid_account(original)) return plain(403, "this request needs an account\n");
    res.status = 204;
    res.headers.emplace_back(access_header, "account");
    return res;
}

http_response request_handler::serve(const http_request& req) {
    http_response res;
    if (req.path == "/" + std::string(tool_common::login_test_path)) {
        // The client looks only for "okay" with its quotes; "denied" never
        // contains it.
        res.set_text(200, has_valid_account(req) ? R"({"status":"okay"})" : R"({"status":"denied"})",
                     "application/json");
        return res;
    }
    std::optional<fs::path> file = files_.resolve(req.path);
    if (!file) return plain(404, "not found\n");
    if (is_restricted(*file) && !has_valid_account(req))
        return plain(403, "this package needs an account that may download it\n");

    auto in = std::make_shared<fd_owner>(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (in->fd < 0 || ::fstat(in->fd, &st) != 0) return plain(404, "not found\n");
    const char* type = content_type_for(req.path);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size <= in_memory_limit) {
        res.set_text(200, read_whole(*file), type);
        return res;
    }
    // Large archives are streamed from the open file, so memory stays flat
    // whatever their size.
    res.set_stream(size, type, [in](std::uint64_t offset, char* buf, std::size_t max) {
        ssize_t n;
        do {
            n = ::pread(in->fd, buf, max, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        // A file that shrank under us cannot keep the promised length.
        return n > 0 ? static_cast<std::ptrdiff_t>(n) : body_abort;
    });
    return res;
}

}  // namespace package_server
