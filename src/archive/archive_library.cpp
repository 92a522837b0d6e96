#include "archive/archive_library.h"

#include "config/shared_library.h"

namespace m_unzip::libarchive {
namespace {

std::string start(const config::shared_library& library, functions& t) {
    std::string why;
    const bool bound =
        library.bind(t.read_new, "archive_read_new", &why) &&
        library.bind(t.read_free, "archive_read_free", &why) &&
        library.bind(t.read_support_format_zip, "archive_read_support_format_zip", &why) &&
        library.bind(t.read_open_fd, "archive_read_open_fd", &why) &&
        library.bind(t.read_next_header, "archive_read_next_header", &why) &&
        library.bind(t.read_data_block, "archive_read_data_block", &why) &&
        library.bind(t.error_string, "archive_error_string", &why) &&
        library.bind(t.entry_pathname, "archive_entry_pathname", &why) &&
        library.bind(t.entry_hardlink, "archive_entry_hardlink", &why) &&
        library.bind(t.entry_symlink, "archive_entry_symlink", &why) &&
        library.bind(t.entry_filetype, "archive_entry_filetype", &why) &&
        library.bind(t.entry_perm, "archive_entry_perm", &why) &&
        library.bind(t.entry_size_is_set, "archive_entry_size_is_set", &why) &&
        library.bind(t.entry_size, "archive_entry_size", &why);
    return bound ? std::string() : std::string("cannot load ") + library_name + ": " + why;
}

// Never deleted: an extraction of another thread may still be inside
// libarchive while the process ends.
config::library_on_first_use<functions>& library() {
    static auto* const once = new config::library_on_first_use<functions>(library_name, &start);
    return *once;
}

}  // namespace

bool load(std::string* why) { return library().load(why); }

// Through load(): an entry may come from a libarchive that other code of the
// process linked or loaded (a test's archive writer), before any reader of ours.
const functions& loaded() { return library().table(); }

}  // namespace m_unzip::libarchive
