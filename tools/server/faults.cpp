/*
 * Turns a fault named once by --fault and --fault-arg into a misbehaving answer to each request.
 * answer either returns nothing, letting the request handler answer as usual, or builds the
 * response itself. The body-mangling faults first fetch the normal answer through
 * normal_answer_to, then serve it cut, truncated or dripped. The waiting faults sleep on a
 * condition variable that shutdown wakes, so stopping the server ends every held request and
 * stream.
 */
#include "tools/server/faults.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tools/common/repository_layout.h"
#include "tools/server/request_handler.h"

namespace package_server {

namespace {

// One name for each of the 17 enumerators. fault_from_name scans the names in order and
// fault_names lists them in the same order, so a fault is selectable only once it has a row here.
constexpr std::array<std::pair<std::string_view, fault>, 17> names = {{
    {"none", fault::none},
    {"status", fault::status},
    {"status401", fault::status401},
    {"status404", fault::status404},
    {"status500", fault::status500},
    {"cut_body", fault::cut_body},
    {"truncated_chunked", fault::truncated_chunked},
    {"idle", fault::idle},
    {"slow_drip", fault::slow_drip},
    {"endless", fault::endless},
    {"redirect_loop", fault::redirect_loop},
    {"redirect_to_http", fault::redirect_to_http},
    {"not_zip", fault::not_zip},
    {"index_object", fault::index_object},
    {"index_numbers", fault::index_numbers},
    {"index_not_json", fault::index_not_json},
    {"echo_headers", fault::echo_headers},
}};

}  // namespace

std::optional<fault> fault_from_name(std::string_view name) {
    for (const auto& [n, f] : names)
        if (n == name) return f;
    return std::nullopt;
}

std::vector<std::string> fault_names() {
    std::vector<std::string> out;
    for (const auto& [n, f] : names) out.emplace_back(n);
    return out;
}

void fault_front::add_options(CLI::App& app) {
    // CLI11 takes an empty string from a check as success, so a name missing from the table is
    // refused while the options are parsed. answer relies on this when it dereferences
    // fault_from_name.
    app.add_option("--fault", name_, "Misbehave on every request")->check([](const std::string& name) {
        return fault_from_name(name) ? std::string() : "unknown fault";
    });
    app.add_option("--fault-arg", arg_, "Argument of the fault");
}

void fault_front::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ is set under the lock before the notify, so a waiter cannot test it, miss the
        // change and then sleep through the wake-up. Once it is set, every later wait_for_shutdown
        // returns true at once.
        stopping_ = true;
    }
    wake_.notify_all();
}

bool fault_front::wait_for_shutdown(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form returns the final value of stopping_: false after a timeout, true when
    // shutdown came before or during the wait.
    return wake_.wait_for(lock, d, [this] { return stopping_; });
}

namespace {

http_response plain(int status, const char* text) {
    http_response res;
    res.set_text(status, text, "text/plain");
    return res;
}

constexpr const char* not_a_zip_page =
    "<!DOCTYPE html>\n<html><head><title>Sign in</title></head>\n"
    "<body><h1>Please sign in</h1><p>This page is not a package.</p></body></html>\n";

// What a well-behaved server would send, for the faults that mangle it:
// streamed answers read whole, and something to mangle even where the
// answer is empty or refused.
struct normal_answer {
    std::string body;
    std::string content_type;
};

// A streamed 200 is pulled in 64 KiB blocks, each at the offset reached so far, until the reader
// returns zero or less. Any other status leaves the body empty.
normal_answer normal_answer_to(const http_request& req, request_handler& handler) {
    http_response normal = handler.handle(req);
    normal_answer out{std::string(), normal.content_type};
    if (normal.status == 200 && normal.reader) {
        char buf[64 * 1024];
        for (std::ptrdiff_t n; (n = normal.reader(out.body.size(), buf, sizeof buf)) > 0;)
            out.body.append(buf, static_cast<std::size_t>(n));
    } else if (normal.status == 200) {
        out.body = std::move(normal.body);
    }
    // An empty or refused answer becomes 1000 "x" bytes, so every mangling fault has something to
    // send.
    if (out.body.empty()) out.body = std::string(1000, 'x');
    return out;
}

// The size test comes first so that substr never starts before the beginning of the string.
bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::optional<http_response> fault_front::answer(const http_request& req, request_handler& handler) {
    const fault active = *fault_from_name(name_);
    const bool is_index = req.path == "/" + std::string(tool_common::index_path);
    http_response res;
    switch (active) {
    case fault::none:
        return std::nullopt;
    case fault::status: {
        // std::stoi reads only the leading digits, so "404abc" gives 404, while "abc" or an
        // out-of-range number keeps the default 500.
        int code = 500;
        try {
            code = std::stoi(arg_);
        } catch (const std::exception&) {
        }
        return plain(code, "fault\n");
    }
    case fault::status401:
        return plain(401, "unauthorized\n");
    case fault::status404:
        return plain(404, "not found\n");
    case fault::status500:
        return plain(500, "internal server error\n");
    case fault::cut_body: {
        auto normal = normal_answer_to(req, handler);
        // The body is shared with the reader, which lives on inside the response after this call
        // returns.
        auto body = std::make_shared<std::string>(std::move(normal.body));
        // A 1000-byte body is announced as 3000 bytes. After 1000 bytes the reader aborts, leaving
        // the client 2000 bytes short.
        const std::uint64_t promised = body->size() * 2 + 1000;
        res.set_stream(promised, normal.content_type,
                       [body](std::uint64_t offset, char* buf, std::size_t max) {
                           if (offset >= body->size()) return body_abort;
                           std::size_t n = std::min<std::uint64_t>(max, body->size() - offset);
                           body->copy(buf, n, offset);
                           return static_cast<std::ptrdiff_t>(n);
                       });
        return res;
    }
    case fault::truncated_chunked: {
        auto normal = normal_answer_to(req, handler);
        auto body = std::make_shared<std::string>(std::move(normal.body));
        // There is no length, so the listener sends the body with an unknown size.
        res.set_stream(std::nullopt, normal.content_type,
                       [body](std::uint64_t offset, char* buf, std::size_t max) {
                           // Half the body, then no terminating chunk, just a
                           // closed socket.
                           const std::size_t half = body->size() / 2 + 1;
                           // With half = size / 2 + 1, a 10-byte body sends 6 bytes before the
                           // abort.
                           if (offset >= half) return body_abort;
                           std::size_t n = std::min<std::uint64_t>(max, half - offset);
                           body->copy(buf, n, offset);
                           return static_cast<std::ptrdiff_t>(n);
                       });
        return res;
    }
    case fault::idle: {
        // The request is held for 24 hours unless the argument gives seconds. A shutdown ends the
        // wait early, and in either case a 503 follows.
        std::chrono::milliseconds limit = std::chrono::hours(24);
        try {
            if (!arg_.empty())
                limit = std::chrono::seconds(std::stol(arg_));
        } catch (const std::exception&) {
        }
        wait_for_shutdown(limit);
        return plain(503, "gave up waiting\n");
    }
    case fault::slow_drip: {
        auto normal = normal_answer_to(req, handler);
        auto body = std::make_shared<std::string>(std::move(normal.body));
        std::chrono::milliseconds interval(2000);
        try {
            if (!arg_.empty())
                interval = std::chrono::milliseconds(std::stol(arg_));
        } catch (const std::exception&) {
        }
        // The full length is announced, but max is ignored and one byte goes out per call. Every
        // byte after the first waits interval, so a 1000-byte body at the default 2000 ms takes
        // about 2000 seconds. A shutdown during a wait aborts the body.
        res.set_stream(body->size(), normal.content_type,
                       [this, body, interval](std::uint64_t offset, char* buf, std::size_t) {
                           if (offset > 0 && wait_for_shutdown(interval)) return body_abort;
                           buf[0] = (*body)[offset];
                           return std::ptrdiff_t{1};
                       });
        return res;
    }
    case fault::endless: {
        // handler.handle runs only to supply a content type; its own answer is dropped.
        res.set_stream(std::nullopt, handler.handle(req).content_type,
                       [this](std::uint64_t, char* buf, std::size_t max) {
                           // Paced, so a test that lets it run for a second gets
                           // megabytes, not gigabytes.
                           if (wait_for_shutdown(std::chrono::milliseconds(10))) return body_abort;
                           // At most 64 KiB per call after a 10 ms wait caps the stream near 100
                           // blocks, about 6.4 MiB, a second.
                           const std::size_t n = std::min<std::size_t>(max, 64 * 1024);
                           std::fill_n(buf, n, 'z');
                           return static_cast<std::ptrdiff_t>(n);
                       });
        return res;
    }
    case fault::redirect_loop:
        // The query is left out: it may carry an account.
        res.set_redirect(req.path);
        return res;
    case fault::redirect_to_http:
        res.set_redirect(arg_ + req.path.substr(1));
        return res;
    case fault::not_zip:
        // Only .zip paths get the page; every other request goes to the handler unchanged.
        if (!ends_with(req.path, ".zip")) return std::nullopt;
        res.set_text(200, not_a_zip_page, "text/html");
        return res;
    case fault::index_object:
    case fault::index_numbers:
    case fault::index_not_json: {
        // Requests for anything but the index are answered by the handler as usual.
        if (!is_index) return std::nullopt;
        if (active == fault::index_not_json) {
            res.set_text(200, not_a_zip_page, "text/html");
            return res;
        }
        nlohmann::json doc = nlohmann::json::array({1, 2, 3});
        if (active == fault::index_object) {
            // Parsing without exceptions yields a discarded value for bad JSON, including the "x"
            // padding of an empty or refused answer, and that becomes an empty packages array.
            nlohmann::json index = nlohmann::json::parse(normal_answer_to(req, handler).body, nullptr, false);
            doc = {{"packages", index.is_discarded() ? nlohmann::json::array() : index}};
        }
        res.set_text(200, doc.dump(), "application/json");
        return res;
    }
    case fault::echo_headers: {
        nlohmann::json headers = nlohmann::json::object();
        // Assigning by name keeps only the last value of a repeated header.
        for (const auto& [name, value] : req.headers) headers[name] = value;
        nlohmann::json doc = {{"path", req.path}, {"headers", headers}};
        // The replace handler puts U+FFFD in place of invalid UTF-8 in a header, where the default
        // handler would throw.
        res.set_text(200, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                     "application/json");
        return res;
    }
    }
    // Every case above returns, so this line is reached only by a value outside the enumerators.
    return std::nullopt;
}

}  // namespace package_server
