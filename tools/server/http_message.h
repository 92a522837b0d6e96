#pragma once
// A request and its answer as the request logic sees them, whatever HTTP
// library carries them: cvpm-server's handler reads and writes these, and
// only the listener (http_listener) knows the library.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace package_server {

struct http_request {
    std::string method;
    std::string path;   // percent-decoded, without the query
    std::string query;  // as sent after the first "?", not decoded
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
};

// Splits a request target ("/a%20b?x=1") into a decoded path and the raw query.
void split_target(std::string_view target, http_request& req);

// Decodes %XX escapes; a "+" stays a "+", and a broken escape stays as it is.
std::string percent_decode(std::string_view s);

// Fills buf with up to max bytes of the body from offset on. Returns the
// count (above 0), body_end when the body is complete, or body_abort to drop
// the connection where it stands.
using body_reader = std::function<std::ptrdiff_t(std::uint64_t offset, char* buf, std::size_t max)>;
inline constexpr std::ptrdiff_t body_end = 0;
inline constexpr std::ptrdiff_t body_abort = -1;

struct http_response {
    int status = 200;
    std::string content_type;  // none when empty
    std::vector<std::pair<std::string, std::string>> headers;  // further headers
    std::string body;
    // A streamed body in place of body: `length` bytes, or chunked until the
    // reader says body_end when length is empty.
    body_reader reader;
    std::optional<std::uint64_t> length;

    void set_text(int code, std::string text, std::string type) {
        status = code;
        body = std::move(text);
        content_type = std::move(type);
    }
    void set_stream(std::optional<std::uint64_t> size, std::string type, body_reader read) {
        length = size;
        content_type = std::move(type);
        reader = std::move(read);
    }
    void set_redirect(std::string url) {
        status = 302;
        headers.emplace_back("Location", std::move(url));
    }
};

}  // namespace package_server
