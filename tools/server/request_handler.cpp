#include "tools/common/fd_owner.h"
#include "tools/server/request_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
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

// What names one version of a served file: its inode, size and modification
// time to the nanosecond, so that a file rewritten within the same second
// still gets a new tag.
std::string entity_tag(const struct stat& st) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1'000'000'000ull +
                      static_cast<unsigned long long>(st.st_mtim.tv_nsec));
    return buf;
}

std::string http_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::optional<std::time_t> parse_http_date(const std::string& text) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0') return std::nullopt;
    return timegm(&tm);
}

const std::string* header_value(const http_request& req, std::string_view name);

// True when the client's copy is the current one (RFC 9110, 13.1.2 and
// 13.1.3): If-None-Match decides when it is sent (weak comparison, "*"
// matches any), If-Modified-Since only without it.
bool client_copy_is_current(const http_request& req, const std::string& tag, std::time_t modified) {
    if (const auto* wanted = header_value(req, "If-None-Match")) {
        auto opaque = [](std::string_view t) {
            if (t.substr(0, 2) == "W/") t.remove_prefix(2);
            return t;
        };
        std::string_view list(*wanted);
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (item == "*" || opaque(item) == opaque(tag)) return true;
        }
        return false;
    }
    if (const auto* since = header_value(req, "If-Modified-Since")) {
        const auto when = parse_http_date(*since);
        return when && modified <= *when;
    }
    return false;
}

constexpr const char* not_a_zip_page =
    "<!DOCTYPE html>\n<html><head><title>Sign in</title></head>\n"
    "<body><h1>Please sign in</h1><p>This page is not a package.</p></body></html>\n";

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

const std::string* header_value(const http_request& req, std::string_view name) {
    for (const auto& [key, value] : req.headers)
        if (same_header_name(key, name)) return &value;
    return nullptr;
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
    // Validators let a client ask again for a file only when it changed; the
    // client's refresh asks so for the index.
    const std::string tag = entity_tag(st);
    const std::string modified = http_date(st.st_mtim.tv_sec);
    res.headers.emplace_back("ETag", tag);
    res.headers.emplace_back("Last-Modified", modified);
    if (client_copy_is_current(req, tag, st.st_mtim.tv_sec)) {
        res.status = 304;
        return res;
    }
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
