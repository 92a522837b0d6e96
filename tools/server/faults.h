#pragma once
// Misbehaviours a test server can be told to show on every request, so that
// clients can be tested against hostile and broken servers. Only
// cvpm-test-server carries them; the shipped cvpm-server has none.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/server/server_program.h"

namespace package_server {

enum class fault {
    none,
    status,             // answer with the status code given as the fault argument
    status401,
    status404,
    status500,
    cut_body,           // Content-Length promises more than is sent, then close
    truncated_chunked,  // chunked body that stops without its last chunk
    idle,               // accept the request, never answer (until shutdown, or
                        // for the number of seconds given as the argument)
    slow_drip,          // one byte per interval (argument in ms, default 2000)
    endless,            // a chunked body that never ends
    redirect_loop,      // 302 to the same path, forever
    redirect_to_http,   // 302 to the argument (a base URL) + the request path
    not_zip,            // an HTML page in place of every .zip archive
    index_object,       // the index as a JSON object instead of an array
    index_numbers,      // the index as an array of numbers
    index_not_json,     // the index as an HTML page
    echo_headers,       // a JSON object with the request's path and headers
};

std::optional<fault> fault_from_name(std::string_view name);
std::vector<std::string> fault_names();

// The options --fault NAME and --fault-arg VALUE, and the fault they name
// applied before the request handler.
class fault_front final : public request_front {
public:
    void add_options(CLI::App& app) override;
    std::optional<http_response> answer(const http_request& req, request_handler& handler) override;
    void shutdown() override;

private:
    // Sleeps up to d; true when the server is shutting down.
    bool wait_for_shutdown(std::chrono::milliseconds d);

    std::string name_ = "none";
    std::string arg_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

}  // namespace package_server
