#pragma once
// Misbehaviours the server can be told to show on every request, so that
// clients can be tested against hostile and broken servers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace package_server
