#include "tools/server/access_log.h"

namespace package_server {

bool access_log::open(const std::string& file) {
    out_.open(file, std::ios::app);
    return static_cast<bool>(out_);
}

void access_log::write(const http_request& req, int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!out_.is_open()) return;
    // Flushed at once, so the log is complete whenever the server is stopped.
    out_ << req.method << ' ' << req.path << ' ' << status << std::endl;
}

}  // namespace package_server
