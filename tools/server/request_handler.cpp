#include "tools/server/request_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

struct fd_owner {
    int fd = -1;
    explicit fd_owner(int f) : fd(f) {}
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
    ~fd_owner() {
        if (fd >= 0) ::close(fd);
    }
};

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

std::string_view raw_query(const httplib::Request& req) {
    std::string_view target = req.target;
    std::size_t q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

std::string read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void plain(httplib::Response& res, int status, const char* text) {
    res.status = status;
    res.set_content(text, "text/plain");
}

constexpr const char* not_a_zip_page =
    "<!DOCTYPE html>\n<html><head><title>Sign in</title></head>\n"
    "<body><h1>Please sign in</h1><p>This page is not a package.</p></body></html>\n";

}  // namespace

request_handler::request_handler(server_config config)
    : config_(std::move(config)),
      files_(config_.root, config_.hidden),
      replays_(config_.remembered_logins) {
    for (const auto& url : config_.restricted) {
        std::error_code ec;
        fs::path real = fs::weakly_canonical(files_.root() / url, ec);
        if (!ec) restricted_real_.insert(real);
    }
}

void request_handler::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

bool request_handler::wait_for_shutdown(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, d, [this] { return stopping_; });
}

bool request_handler::has_valid_account(const httplib::Request& req) {
    auto query = parse_query(raw_query(req));
    // Checked after the password, so only pairs that could log in take up
    // room: strangers cannot push real logins out of the memory. A replay gets
    // the same answer as a wrong password.
    return is_valid_account_query(config_.users, query) &&
           replays_.first_use(query["username"], query["salt"]);
}

bool request_handler::is_restricted(const fs::path& real) const {
    return restricted_real_.count(real) > 0;
}

void request_handler::handle(const httplib::Request& req, httplib::Response& res) {
    if (config_.active_fault != fault::none && apply_fault(req, res)) return;
    serve(req, res);
}

void request_handler::serve(const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/" + std::string(tool_common::login_test_path)) {
        // The client looks only for "okay" with its quotes; "denied" never
        // contains it.
        res.status = 200;
        res.set_content(has_valid_account(req) ? R"({"status":"okay"})" : R"({"status":"denied"})",
                        "application/json");
        return;
    }
    std::optional<fs::path> file = files_.resolve(req.path);
    if (!file) return plain(res, 404, "not found\n");
    if (is_restricted(*file) && !has_valid_account(req))
        return plain(res, 403, "this package needs an account that may download it\n");

    auto in = std::make_shared<fd_owner>(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (in->fd < 0 || ::fstat(in->fd, &st) != 0) return plain(res, 404, "not found\n");
    const char* type = content_type_for(req.path);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    res.status = 200;
    if (size <= in_memory_limit) {
        res.set_content(read_whole(*file), type);
        return;
    }
    // Large archives are streamed from the open file, so memory stays flat
    // whatever their size.
    res.set_content_provider(
        static_cast<std::size_t>(size), type,
        [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            char buf[64 * 1024];
            ssize_t n;
            do {
                n = ::pread(in->fd, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
            } while (n < 0 && errno == EINTR);
            return n > 0 && sink.write(buf, static_cast<std::size_t>(n));
        });
}

std::string request_handler::normal_body(const httplib::Request& req) {
    httplib::Response normal;
    serve(req, normal);
    if (normal.status == 200 && !normal.body.empty()) return normal.body;
    std::optional<fs::path> file = files_.resolve(req.path);
    if (normal.status == 200 && file) {
        std::string body = read_whole(*file);
        if (!body.empty()) return body;
    }
    // Something for the fault to mangle even where the normal answer is empty.
    return std::string(1000, 'x');
}

bool request_handler::apply_fault(const httplib::Request& req, httplib::Response& res) {
    const bool is_index = req.path == "/" + std::string(tool_common::index_path);
    switch (config_.active_fault) {
    case fault::none:
        return false;
    case fault::status: {
        int code = 500;
        try {
            code = std::stoi(config_.fault_arg);
        } catch (const std::exception&) {
        }
        plain(res, code, "fault\n");
        return true;
    }
    case fault::status401:
        plain(res, 401, "unauthorized\n");
        return true;
    case fault::status404:
        plain(res, 404, "not found\n");
        return true;
    case fault::status500:
        plain(res, 500, "internal server error\n");
        return true;
    case fault::cut_body: {
        auto body = std::make_shared<std::string>(normal_body(req));
        std::size_t promised = body->size() * 2 + 1000;
        res.status = 200;
        res.set_content_provider(
            promised, content_type_for(req.path),
            [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (offset >= body->size()) return false;  // drops the connection
                std::size_t n = std::min(length, body->size() - offset);
                return sink.write(body->data() + offset, n);
            });
        return true;
    }
    case fault::truncated_chunked: {
        auto body = std::make_shared<std::string>(normal_body(req));
        res.status = 200;
        res.set_chunked_content_provider(
            content_type_for(req.path),
            [body, sent = false](std::size_t, httplib::DataSink& sink) mutable {
                if (sent) return false;  // no terminating chunk, just a closed socket
                sent = true;
                return sink.write(body->data(), body->size() / 2 + 1);
            });
        return true;
    }
    case fault::idle: {
        std::chrono::milliseconds limit = std::chrono::hours(24);
        try {
            if (!config_.fault_arg.empty())
                limit = std::chrono::seconds(std::stol(config_.fault_arg));
        } catch (const std::exception&) {
        }
        wait_for_shutdown(limit);
        plain(res, 503, "gave up waiting\n");
        return true;
    }
    case fault::slow_drip: {
        auto body = std::make_shared<std::string>(normal_body(req));
        std::chrono::milliseconds interval(2000);
        try {
            if (!config_.fault_arg.empty())
                interval = std::chrono::milliseconds(std::stol(config_.fault_arg));
        } catch (const std::exception&) {
        }
        res.status = 200;
        res.set_content_provider(
            body->size(), content_type_for(req.path),
            [this, body, interval](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset > 0 && wait_for_shutdown(interval)) return false;
                return sink.write(body->data() + offset, 1);
            });
        return true;
    }
    case fault::endless: {
        res.status = 200;
        res.set_chunked_content_provider(
            content_type_for(req.path), [this](std::size_t, httplib::DataSink& sink) {
                static const std::string chunk(64 * 1024, 'z');
                // Paced, so a test that lets it run for a second gets megabytes,
                // not gigabytes.
                if (wait_for_shutdown(std::chrono::milliseconds(10))) return false;
                return sink.write(chunk.data(), chunk.size());
            });
        return true;
    }
    case fault::redirect_loop:
        // The query is left out: it may carry an account.
        res.set_redirect(req.path, 302);
        return true;
    case fault::redirect_to_http:
        res.set_redirect(config_.fault_arg + req.path.substr(1), 302);
        return true;
    case fault::not_zip:
        if (!ends_with(req.path, ".zip")) return false;
        res.status = 200;
        res.set_content(not_a_zip_page, "text/html");
        return true;
    case fault::index_object:
    case fault::index_numbers:
    case fault::index_not_json: {
        if (!is_index) return false;
        res.status = 200;
        if (config_.active_fault == fault::index_not_json) {
            res.set_content(not_a_zip_page, "text/html");
            return true;
        }
        nlohmann::json doc = nlohmann::json::array({1, 2, 3});
        if (config_.active_fault == fault::index_object) {
            nlohmann::json index = nlohmann::json::parse(normal_body(req), nullptr, false);
            doc = {{"packages", index.is_discarded() ? nlohmann::json::array() : index}};
        }
        res.set_content(doc.dump(), "application/json");
        return true;
    }
    case fault::echo_headers: {
        nlohmann::json headers = nlohmann::json::object();
        for (const auto& [name, value] : req.headers) headers[name] = value;
        nlohmann::json doc = {{"path", req.path}, {"headers", headers}};
        res.status = 200;
        res.set_content(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        "application/json");
        return true;
    }
    }
    return false;
}

}  // namespace package_server
