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
// file cannot change in between. Only the second pass writes, through
// libarchive's disk writer with its own guards (no "..", no writing through
// links, never over a file we did not set aside) as a second line of defence.
// Paths are handed to it absolute, below the package folder's real path,
// because its relative paths would need a chdir, and the client has threads;
// so its check against absolute paths cannot be used and our own check that
// every name is relative takes its place.
#include "archive/unzip.h"

#include "archive/archive_handles.h"
#include "archive/entry_paths.h"
#include "archive/entry_plan.h"
#include "archive/rollback_log.h"
#include "archive/zip_layout.h"
#include "config/futil.h"

#include <climits>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace m_unzip {

using namespace detail;
namespace fs = std::filesystem;

namespace {

bool fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

std::nullopt_t none(std::string* why, std::string text) {
    fail(why, std::move(text));
    return std::nullopt;
}

std::string archive_error(archive* a, const char* fallback) {
    const char* text = archive_error_string(a);
    return text ? text : fallback;
}

std::string with_slash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

struct package_root {
    std::string real_path;    // symlinks resolved, ends in "/": what the disk writer gets
    std::string listed_path;  // as the caller named it, made absolute, ends in "/"
    unique_fd fd;
    std::optional<std::string> protected_path;
};

// The protected folder relative to the package root, when it lies below it.
std::optional<std::string> protected_below(const std::string& protected_dir, const fs::path& root) {
    if (protected_dir.empty()) return std::nullopt;
    std::error_code ec;
    fs::path real = fs::weakly_canonical(protected_dir, ec);
    if (ec) real = fs::absolute(protected_dir, ec).lexically_normal();
    const std::string rel = real.lexically_relative(root).generic_string();
    if (rel.empty() || rel == ".." || rel.starts_with("../")) return std::nullopt;
    if (rel == ".") return std::string();
    return normalize_entry_name(rel, nullptr);
}

std::optional<package_root> open_package_root(const std::string& package_dir, const std::string& protected_dir,
                                              std::string* why) {
    if (package_dir.empty()) return none(why, "no package folder");
    std::error_code ec;
    fs::create_directories(package_dir, ec);
    const fs::path real = fs::canonical(package_dir, ec);
    if (ec) return none(why, "package folder unavailable: " + ec.message());
    const fs::path absolute = fs::absolute(package_dir, ec);
    if (ec) return none(why, "package folder unavailable: " + ec.message());

    package_root root;
    root.real_path = with_slash(real.string());
    root.listed_path = with_slash(absolute.lexically_normal().string());
    root.fd = unique_fd(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.fd) return none(why, "cannot open the package folder");
    root.protected_path = protected_below(protected_dir, real);
    return root;
}

// So that both the path we write and the path we list stay within PATH_MAX.
std::size_t max_relative_length(const package_root& root) {
    const std::size_t prefix = std::max(root.real_path.size(), root.listed_path.size());
    return prefix < PATH_MAX - 1 ? PATH_MAX - 1 - prefix : 0;
}

bool copy_data(archive* reader, archive* disk, std::uint64_t& written, std::uint64_t max_bytes,
               std::string* why) {
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return true;
        if (r != ARCHIVE_OK) return fail(why, "damaged entry data: " + archive_error(reader, "read error"));
        written += size;
        if (written > max_bytes) return fail(why, "archive expands beyond the size limit");
        if (archive_write_data_block(disk, block, size, offset) != ARCHIVE_OK)
            return fail(why, "cannot write: " + archive_error(disk, "write error"));
    }
}

bool write_entry(archive* reader, archive* disk, archive_entry* entry, const planned_entry& plan,
                 const package_root& root, std::uint64_t& written, std::uint64_t max_bytes, std::string* why) {
    const std::string target = root.real_path + plan.path;
    archive_entry_set_pathname(entry, target.c_str());
    if (plan.kind == entry_kind::symlink) {
        archive_entry_set_symlink(entry, plan.link_target.c_str());
    } else {
        // No set-id or sticky bits from a download.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    }
    if (archive_write_header(disk, entry) != ARCHIVE_OK)
        return fail(why, "'" + printable_name(plan.path) + "': " + archive_error(disk, "cannot create"));
    if (plan.kind == entry_kind::file && !copy_data(reader, disk, written, max_bytes, why)) return false;
    // A warning here is about times or permissions that could not be set.
    if (archive_write_finish_entry(disk) < ARCHIVE_WARN)
        return fail(why, "'" + printable_name(plan.path) + "': " + archive_error(disk, "cannot finish"));
    return true;
}

bool extract_entries(int archive_fd, const std::vector<planned_entry>& plan, const plan_rules& rules,
                     const package_root& root, rollback_log& log, std::string* why) {
    read_archive reader = open_zip_reader(archive_fd, why);
    if (!reader) return false;
    write_archive disk(archive_write_disk_new());
    if (!disk) return fail(why, "out of memory");
    archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_TIME);

    std::uint64_t written = 0;
    for (std::size_t i = 0;; ++i) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) {
            if (i != plan.size()) return fail(why, "archive changed during extraction");
            break;
        }
        if (r != ARCHIVE_OK) return fail(why, "damaged archive: " + archive_error(reader.get(), "unreadable header"));
        const auto now = plan_entry(entry, rules, why);
        if (!now) return false;
        if (i >= plan.size() || !(*now == plan[i])) return fail(why, "archive changed during extraction");
        const planned_entry& e = plan[i];
        if (log.is_reserved(e.path)) return fail(why, "'" + printable_name(e.path) + "': reserved name");

        if (e.kind == entry_kind::directory) {
            if (!e.path.empty() && !log.make_folders(e.path, true, why)) return false;
            continue;
        }
        if (!log.make_folders(e.path, false, why) || !log.clear_slot(e.path, why)) return false;
        if (!write_entry(reader.get(), disk.get(), entry, e, root, written, rules.max_total_bytes, why)) return false;
    }
    if (archive_write_close(disk.get()) != ARCHIVE_OK)
        return fail(why, "cannot finish extraction: " + archive_error(disk.get(), "close failed"));
    return true;
}

std::string installed_files_list(const std::vector<planned_entry>& plan, const std::string& prefix) {
    std::string text;
    for (const auto& e : plan) {
        if (e.kind == entry_kind::directory) continue;
        text += prefix;
        text += e.path;
        text += "\r\n";
    }
    return text;
}

std::optional<std::vector<planned_entry>> read_plan(int fd, const plan_rules& rules, std::string* why) {
    read_archive reader = open_zip_reader(fd, why);
    if (!reader) return std::nullopt;
    auto plan = plan_entries(reader.get(), rules, why);
    if (!plan || !check_entry_set(*plan, why)) return std::nullopt;
    return plan;
}

bool run_unzip(const std::string& archive_path, const std::string& package_dir, const std::string& list_path,
               const std::string& protected_dir, const unzip_limits& limits, std::string* why) {
    const unique_fd fd = open_archive_file(archive_path);
    if (!fd) return fail(why, "cannot open the archive");
    if (!check_zip_layout(fd.get(), why)) return false;
    const auto root = open_package_root(package_dir, protected_dir, why);
    if (!root) return false;

    const plan_rules rules{root->protected_path, max_relative_length(*root), limits.max_total_bytes};
    const auto plan = read_plan(fd.get(), rules, why);
    if (!plan || !check_against_disk(root->fd.get(), *plan, why)) return false;

    rollback_log log(root->fd.get());  // undoes everything unless committed
    if (!extract_entries(fd.get(), *plan, rules, *root, log, why)) return false;
    // The list is what makes the files count: flush them first, so that a
    // power cut cannot leave a list naming files whose data never reached the
    // disk. A deferred caller keeps that promise with its own flush, before
    // anything (the registry) relies on the list.
    const bool flush = limits.durability == futil::durability::flushed;
    if (flush && syncfs(root->fd.get()) != 0) return fail(why, "cannot flush the extracted files");
    if (!futil::atomic_write_file(list_path, installed_files_list(*plan, root->listed_path), 0644,
                                  limits.durability))
        return fail(why, "cannot write the installed-files list");
    log.commit();
    return true;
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

bool verify_zip(const std::string& archive_path) {
    try {
        const scoped_utf8_names utf8;
        const unique_fd fd = open_archive_file(archive_path);
        if (!fd || !check_zip_layout(fd.get(), nullptr)) return false;
        read_archive reader = open_zip_reader(fd.get(), nullptr);
        if (!reader) return false;
        for (;;) {
            archive_entry* entry = nullptr;
            const int r = archive_read_next_header(reader.get(), &entry);
            if (r == ARCHIVE_EOF) return true;
            if (r != ARCHIVE_OK) return false;
            for (;;) {
                const void* block = nullptr;
                std::size_t size = 0;
                la_int64_t offset = 0;
                const int d = archive_read_data_block(reader.get(), &block, &size, &offset);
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

}  // namespace m_unzip
