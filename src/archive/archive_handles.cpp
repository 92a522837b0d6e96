#include "archive/archive_handles.h"

#include <fcntl.h>

namespace m_unzip::detail {

read_archive open_zip_reader(int fd, std::string* why) {
    constexpr std::size_t block_size = 64 * 1024;
    if (lseek(fd, 0, SEEK_SET) != 0) {
        if (why) *why = "cannot rewind the archive";
        return nullptr;
    }
    std::string not_loaded;
    if (!libarchive::load(&not_loaded)) {
        if (why) *why = not_loaded;
        return nullptr;
    }
    read_archive reader(libarchive::read_new());
    if (!reader) {
        if (why) *why = "out of memory";
        return nullptr;
    }
    // Zip only: a package that arrives as a tarball or an error page is not a
    // package, however well libarchive could read it.
    if (libarchive::read_support_format_zip(reader.get()) != ARCHIVE_OK ||
        libarchive::read_open_fd(reader.get(), fd, block_size) != ARCHIVE_OK) {
        if (why) *why = libarchive::error_string(reader.get()) ? libarchive::error_string(reader.get()) : "not a zip archive";
        return nullptr;
    }
    return reader;
}

unique_fd open_archive_file(const std::string& path) {
    return unique_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

}  // namespace m_unzip::detail
