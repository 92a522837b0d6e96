#pragma once
// One line per answered request: method, path, status. The query is never
// written: it carries the account's salted password.
#include <fstream>
#include <mutex>
#include <string>

#include "tools/server/http_message.h"

namespace package_server {

class access_log {
public:
    // Appends to file; false when it cannot be opened.
    bool open(const std::string& file);
    // Safe to call from several threads; does nothing until opened.
    void write(const http_request& req, int status);

private:
    std::mutex mutex_;
    std::ofstream out_;
};

}  // namespace package_server
