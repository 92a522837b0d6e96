#pragma once
// libarchive, loaded the first time an archive is opened rather than at every
// start: only installations and checks of downloaded archives read a zip, and
// linking libarchive made every command load its closure (libxml2, ICU, the
// compression libraries, ...). Private to src/archive.
//
// Every call into libarchive goes through the functions below, which forward
// to a table of pointers filled once per process from "libarchive.so.13".
// read_new() answers nullptr when the library cannot be loaded (load() says
// why); the others take an archive or an entry, which exists only once some
// code of the process has loaded libarchive, so the library is there.
#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace m_unzip::libarchive {

inline constexpr const char* library_name = "libarchive.so.13";

// Loads libarchive once per process (any thread; the others wait); false,
// and why ("cannot load libarchive.so.13: ..."), when it cannot be loaded or
// lacks a function. The answer never changes.
bool load(std::string* why = nullptr);

struct functions {
    decltype(&::archive_read_new) read_new;
    decltype(&::archive_read_free) read_free;
    decltype(&::archive_read_support_format_zip) read_support_format_zip;
    decltype(&::archive_read_open_fd) read_open_fd;
    decltype(&::archive_read_next_header) read_next_header;
    decltype(&::archive_read_data_block) read_data_block;
    decltype(&::archive_error_string) error_string;
    decltype(&::archive_entry_pathname) entry_pathname;
    decltype(&::archive_entry_hardlink) entry_hardlink;
    decltype(&::archive_entry_symlink) entry_symlink;
    decltype(&::archive_entry_filetype) entry_filetype;
    decltype(&::archive_entry_perm) entry_perm;
    decltype(&::archive_entry_size_is_set) entry_size_is_set;
    decltype(&::archive_entry_size) entry_size;
};
// The table (loading it first if need be). Precondition: libarchive can be
// loaded, which holds whenever an archive or entry exists to pass to it.
const functions& loaded();

inline archive* read_new() { return load() ? loaded().read_new() : nullptr; }
inline int read_free(archive* a) { return loaded().read_free(a); }
inline int read_support_format_zip(archive* a) { return loaded().read_support_format_zip(a); }
inline int read_open_fd(archive* a, int fd, size_t block_size) { return loaded().read_open_fd(a, fd, block_size); }
inline int read_next_header(archive* a, archive_entry** entry) { return loaded().read_next_header(a, entry); }
inline int read_data_block(archive* a, const void** block, size_t* size, la_int64_t* offset) {
    return loaded().read_data_block(a, block, size, offset);
}
inline const char* error_string(archive* a) { return loaded().error_string(a); }
inline const char* entry_pathname(archive_entry* e) { return loaded().entry_pathname(e); }
inline const char* entry_hardlink(archive_entry* e) { return loaded().entry_hardlink(e); }
inline const char* entry_symlink(archive_entry* e) { return loaded().entry_symlink(e); }
inline auto entry_filetype(archive_entry* e) { return loaded().entry_filetype(e); }
inline auto entry_perm(archive_entry* e) { return loaded().entry_perm(e); }
inline int entry_size_is_set(archive_entry* e) { return loaded().entry_size_is_set(e); }
inline la_int64_t entry_size(archive_entry* e) { return loaded().entry_size(e); }

}  // namespace m_unzip::libarchive
