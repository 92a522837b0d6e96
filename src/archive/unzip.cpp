// Installed-files list, as written here: one line per file or symbolic link
// that the archive put on disk, in archive order. Each line is the full path,
// starting in the first column: the package folder as the caller named it
// (made absolute, ending in "/"), then the entry's path with "/" separators.
// Lines end in CR LF like every other database file of the client. Folders
// are not listed, because removal deletes files only. Names holding CR, LF or
// NUL are refused, so a line is always exactly one path.
//
// Extraction runs in two passes over the same open file. The first reads
// every header and checks it (names, link targets, the protected folder,
// declared sizes, the entries against each other and against the disk); the
// second extracts, rechecking each header against the first pass so that the
// file cannot change in between. Only the second pass writes, and never by a
// path from the root of the file system: each folder of the package is
// opened once, from the package folder's descriptor, refusing any link on
// the way (beneath.h), and each file is created by name in its folder, new
// (O_EXCL: never over a file we did not displace) and not through a link
// (O_NOFOLLOW), as a second line of defence behind the checks of the names.
#include "archive/unzip.h"

#include "archive/archive_handles.h"
#include "archive/entry_paths.h"
#include "archive/entry_plan.h"
#include "archive/package_root.h"
#include "archive/rollback_log.h"
#include "archive/zip_layout.h"
#include "config/futil.h"

#include <climits>
#include <cstdlib>
#include <exception>
#include <unistd.h>

namespace m_unzip {

using namespace detail;

namespace {

bool extract_entries(int archive_fd, const std::vector<planned_entry>& plan, const plan_rules& rules,
                     const package_root& root, rollback_log& log, bool start_writeback, std::string* why) {
    entry_folders folders(root, log);
    entry_slot next;
    const auto prepare = [&](std::size_t i) {
        const planned_entry& e = plan[i];
        if (log.is_reserved(e.path)) return fail(why, "'" + printable_name(e.path) + "': reserved name");
        if (e.kind == entry_kind::directory) return e.path.empty() || folders.make(e.path, why);
        return folders.slot_for(e.path, next, why) && log.clear_slot(e.path, why);
    };
    const auto slot_of = [&](std::size_t, entry_slot& slot) {
        slot = std::move(next);
        return true;
    };
    return write_planned_entries(archive_fd, plan, rules, prepare, slot_of, start_writeback, why);
}

bool run_unzip(const std::string& archive_path, const std::string& package_dir, const std::string& list_path,
               const std::string& protected_dir, const unzip_limits& limits, std::string* why) {
    const unique_fd fd = open_archive_file(archive_path);
    if (!fd) return fail(why, "cannot open the archive");
    if (!check_zip_layout(fd.get(), why)) return false;
    const auto root = open_package_root(package_dir, protected_dir, why);
    if (!root) return false;

    const plan_rules rules = rules_for(*root, limits.max_total_bytes);
    const auto plan = read_plan(fd.get(), rules, why);
    if (!plan || !check_against_disk(root->fd.get(), *plan, why)) return false;

    rollback_log log(root->fd.get(), limits.displaced_folder);  // undoes everything unless committed
    const bool writeback = limits.durability == futil::durability::deferred;
    if (!extract_entries(fd.get(), *plan, rules, *root, log, writeback, why)) return false;
    return finish_extraction(*root, *plan, list_path, limits.durability, log, why);
}

}  // namespace

int unzip(const std::string& archive_path, const std::string& package_dir, const std::string& list_path,
          const std::string& protected_dir) {
    return unzip(archive_path, package_dir, list_path, protected_dir, unzip_limits{}, nullptr);
}

int unzip(const std::string& archive_path, const std::string& package_dir, const std::string& list_path,
          const std::string& protected_dir, const unzip_limits& limits, std::string* error) {
    try {
        const scoped_utf8_names utf8;
        std::string why;
        if (run_unzip(archive_path, package_dir, list_path, protected_dir, limits, &why)) return 1;
        if (error) *error = why;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    }
    return 0;
}

bool is_zip_file(const std::string& archive_path) {
    const unique_fd fd = open_archive_file(archive_path);
    return fd && check_zip_layout(fd.get(), nullptr);
}

bool verify_zip(const std::string& archive_path) {
    try {
        const scoped_utf8_names utf8;
        const unique_fd fd = open_archive_file(archive_path);
        if (!fd || !check_zip_layout(fd.get(), nullptr)) return false;
        read_archive reader = open_zip_reader(fd.get(), nullptr);
        if (!reader) return false;
        for (;;) {
            archive_entry* entry = nullptr;
            const int r = libarchive::read_next_header(reader.get(), &entry);
            if (r == ARCHIVE_EOF) return true;
            if (r != ARCHIVE_OK) return false;
            for (;;) {
                const void* block = nullptr;
                std::size_t size = 0;
                la_int64_t offset = 0;
                const int d = libarchive::read_data_block(reader.get(), &block, &size, &offset);
                if (d == ARCHIVE_EOF) break;
                if (d != ARCHIVE_OK) return false;
            }
        }
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::vector<std::string>> list_entries(const std::string& archive_path, std::string* why) {
    try {
        const scoped_utf8_names utf8;
        const unique_fd fd = open_archive_file(archive_path);
        if (!fd) return none(why, "cannot open the archive");
        if (!check_zip_layout(fd.get(), why)) return std::nullopt;
        const plan_rules rules{std::nullopt, PATH_MAX - 1, unzip_limits{}.max_total_bytes};
        const auto plan = read_plan(fd.get(), rules, why);
        if (!plan) return std::nullopt;
        std::vector<std::string> paths;
        for (const auto& e : *plan)
            if (e.kind != entry_kind::directory) paths.push_back(e.path);
        return paths;
    } catch (const std::exception& e) {
        return none(why, e.what());
    }
}

void read_time_zone_once() {
    if (!std::getenv("TZ")) ::setenv("TZ", ":/etc/localtime", 0);
}

}  // namespace m_unzip
