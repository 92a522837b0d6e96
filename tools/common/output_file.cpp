/*
 * Replaces a file by writing the whole content to a fresh temporary beside it and renaming that
 * over the target, so the target changes in one step or not at all.
 */
#include "tools/common/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tool_common {

namespace fs = std::filesystem;

bool replace_file(const fs::path& target, std::string_view content, std::string* why) {
    std::error_code ec;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    // The temporary shares the target's directory so the rename stays on one file system; mkstemp
    // fills the six X's in place and needs a writable, NUL-terminated buffer.
    std::string tmpl = target.string() + ".tmpXXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());
    if (fd < 0) {
        if (why) *why = target.string() + ": " + std::strerror(errno);
        return false;
    }
    fs::path temp(buf.data());
    const char* p = content.data();
    std::size_t left = content.size();
    bool ok = true;
    while (ok && left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else {
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    // mkstemp creates the file with mode 0600, which would leave it unreadable to others.
    if (::fchmod(fd, 0644) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok) {
        fs::rename(temp, target, ec);
        if (!ec) return true;
    }
    if (why) *why = target.string() + ": " + (ec ? ec.message() : std::string(std::strerror(errno)));
    // Any failure after mkstemp removes the temporary, leaving the target untouched.
    fs::remove(temp, ec);
    return false;
}

}  // namespace tool_common
