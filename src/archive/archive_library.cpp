#include "archive/archive_library.h"

#include <mutex>
#include <optional>

#include "config/shared_library.h"

namespace m_unzip::libarchive {
namespace {

struct load_outcome {
    // Never closed: an extraction of another thread may still be inside
    // libarchive while the process ends. Loading it costs once per process.
    std::optional<config::shared_library> library;
    functions table{};
    std::string why;  // empty when loaded
};

load_outcome* g_outcome = nullptr;
std::once_flag g_once;

template <typename F>
bool bind(const config::shared_library& library, F& slot, const char* name, std::string* why) {
    slot = library.function<F>(name, why);
    return slot != nullptr;
}

std::string load_once(load_outcome& out) {
    const std::string head = std::string("cannot load ") + library_name + ": ";
    std::string why;
    auto library = config::shared_library::open(library_name, &why);
    if (!library) return head + why;
    functions& t = out.table;
    const bool bound =
        bind(*library, t.read_new, "archive_read_new", &why) &&
        bind(*library, t.read_free, "archive_read_free", &why) &&
        bind(*library, t.read_support_format_zip, "archive_read_support_format_zip", &why) &&
        bind(*library, t.read_open_fd, "archive_read_open_fd", &why) &&
        bind(*library, t.read_next_header, "archive_read_next_header", &why) &&
        bind(*library, t.read_data_block, "archive_read_data_block", &why) &&
        bind(*library, t.error_string, "archive_error_string", &why) &&
        bind(*library, t.entry_pathname, "archive_entry_pathname", &why) &&
        bind(*library, t.entry_hardlink, "archive_entry_hardlink", &why) &&
        bind(*library, t.entry_symlink, "archive_entry_symlink", &why) &&
        bind(*library, t.entry_filetype, "archive_entry_filetype", &why) &&
        bind(*library, t.entry_perm, "archive_entry_perm", &why) &&
        bind(*library, t.entry_size_is_set, "archive_entry_size_is_set", &why) &&
        bind(*library, t.entry_size, "archive_entry_size", &why);
    if (!bound) return head + why;
    out.library = std::move(library);
    return {};
}

}  // namespace

bool load(std::string* why) {
    std::call_once(g_once, [] {
        auto* outcome = new load_outcome;  // never deleted: see load_outcome
        outcome->why = load_once(*outcome);
        g_outcome = outcome;
    });
    if (!g_outcome->why.empty()) {
        if (why) *why = g_outcome->why;
        return false;
    }
    return true;
}

// Through load(): an entry may come from a libarchive that other code of the
// process linked or loaded (a test's archive writer), before any reader of ours.
const functions& loaded() {
    load();
    return g_outcome->table;
}

}  // namespace m_unzip::libarchive
