#pragma once
// Owners for the C handles of the archive code: libarchive readers, file
// descriptors, and the thread's character-set locale. Private to
// src/archive; nothing outside includes archive.h.
#include <locale.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "archive/archive_library.h"
#include "config/unique_fd.h"

namespace m_unzip::detail {

struct read_archive_free {
    void operator()(archive* a) const { libarchive::read_free(a); }
};
using read_archive = std::unique_ptr<archive, read_archive_free>;

using futil::unique_fd;

// libarchive turns UTF-8 entry names into the current locale's character set,
// and in the "C" locale of a program that never called setlocale it gives up
// on every non-ASCII name. File names here are UTF-8, so the calling thread
// (only that thread: the client has several) reads names as UTF-8 while the
// scope lasts. When no UTF-8 locale exists the thread's locale is kept.
class scoped_utf8_names {
public:
    scoped_utf8_names() : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
        if (utf8_) previous_ = uselocale(utf8_);
    }
    ~scoped_utf8_names() {
        if (utf8_) {
            uselocale(previous_);
            freelocale(utf8_);
        }
    }
    scoped_utf8_names(const scoped_utf8_names&) = delete;
    scoped_utf8_names& operator=(const scoped_utf8_names&) = delete;

private:
    locale_t utf8_;
    locale_t previous_ = static_cast<locale_t>(0);
};

// A zip reader over fd, positioned at the start of the file; nothing (and the
// reason in *why) when the file is not a zip libarchive can open.
read_archive open_zip_reader(int fd, std::string* why);

// The file opened read-only; an empty owner when it cannot be opened.
unique_fd open_archive_file(const std::string& path);

}  // namespace m_unzip::detail
