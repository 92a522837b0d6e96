#pragma once
// The command line and the life of a package server: options, configuration,
// the listener, and the signals that reload or stop it. cvpm-server is this
// alone; a build for tests puts a layer of its own in front of the handler.
#include <optional>

#include "tools/server/http_message.h"

namespace CLI {
class App;
}

namespace package_server {

class request_handler;

// Something placed before the request handler: its own options, an answer in
// place of the handler's, and a way to let go of requests it holds.
class request_front {
public:
    virtual ~request_front() = default;
    virtual void add_options(CLI::App& app) = 0;
    // Nothing lets the handler answer. Called from several threads at once.
    virtual std::optional<http_response> answer(const http_request& req, request_handler& handler) = 0;
    // The server is stopping: requests held open must end now.
    virtual void shutdown() = 0;
};

// Runs a server until SIGTERM or SIGINT; the exit status. program names it in
// messages; front may be null.
int server_main(int argc, char** argv, const char* program, request_front* front);

}  // namespace package_server
