/*
 * Splits a request target into the percent-decoded path and the raw query that http_request
 * carries, decoding only escapes with two hex digits.
 */
#include "tools/server/http_message.h"

namespace package_server {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound needs both digits present, so a "%" or "%4" at the end is copied as it stands.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives 2*16+15 = 47, a "/", so the decoded path may hold separators the raw
                // target hid.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

void split_target(std::string_view target, http_request& req) {
    std::size_t q = target.find('?');
    // With no "?", q is npos and substr takes the whole target.
    req.path = percent_decode(target.substr(0, q));
    req.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

}  // namespace package_server
