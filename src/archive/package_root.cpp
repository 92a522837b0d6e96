#include "archive/package_root.h"

#include "archive/entry_paths.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace m_unzip::detail {

namespace fs = std::filesystem;

namespace {

// The size from which a staged file's writeback is started as soon as it is
// written (measured: a closure of 1,000 files of 20 kB installed 18% faster
// without the call per file; an archive of 50 files of 1 MiB 6% faster with it).
constexpr std::uint64_t writeback_worth_starting = 1024 * 1024;

std::string with_slash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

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

}  // namespace

bool fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

std::nullopt_t none(std::string* why, std::string text) {
    fail(why, std::move(text));
    return std::nullopt;
}

std::string archive_error(archive* a, const char* fallback) {
    const char* text = libarchive::error_string(a);
    return text ? text : fallback;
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

plan_rules rules_for(const package_root& root, std::uint64_t max_total_bytes) {
    const std::size_t prefix = std::max(root.real_path.size(), root.listed_path.size());
    const std::size_t max_length = prefix < PATH_MAX - 1 ? PATH_MAX - 1 - prefix : 0;
    return plan_rules{root.protected_path, max_length, max_total_bytes};
}

std::optional<std::vector<planned_entry>> read_plan(int fd, const plan_rules& rules, std::string* why) {
    read_archive reader = open_zip_reader(fd, why);
    if (!reader) return std::nullopt;
    auto plan = plan_entries(reader.get(), rules, why);
    if (!plan || !check_entry_set(*plan, why)) return std::nullopt;
    return plan;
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

namespace {

// A full disk is named as such, with the folder it struck in; otherwise the
// words libarchive's disk writer used for the same failure.
std::string disk_error(const entry_slot& slot, int err, const std::string& otherwise) {
    if (err == ENOSPC || err == EDQUOT) return futil::write_failure_text(slot.folder_path, err);
    return otherwise;
}

std::string create_error(const entry_slot& slot, int err) {
    return disk_error(slot, err, "Can't create '" + slot.folder_path + "/" + slot.name + "'");
}

bool write_at(int fd, const char* data, std::size_t size, la_int64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// Copies the current entry's data from reader to fd, counting it against
// max_bytes, which holds even when a header understates the size.
bool copy_data(archive* reader, int fd, const entry_slot& slot, std::uint64_t& written, std::uint64_t max_bytes,
               std::string* why) {
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = libarchive::read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return true;
        if (r != ARCHIVE_OK) return fail(why, "damaged entry data: " + archive_error(reader, "read error"));
        written += size;
        if (written > max_bytes) return fail(why, "archive expands beyond the size limit");
        if (!write_at(fd, static_cast<const char*>(block), size, offset))
            return fail(why, "cannot write: " + disk_error(slot, errno, "Write failed"));
    }
}

// Writes the current entry, as planned, into slot.
bool write_entry(archive* reader, archive_entry* entry, const planned_entry& plan, const entry_slot& slot,
                 std::uint64_t& written, std::uint64_t max_bytes, bool start_writeback, std::string* why) {
    const std::string named = "'" + printable_name(plan.path) + "': ";
    if (plan.kind == entry_kind::symlink) {
        if (::symlinkat(plan.link_target.c_str(), slot.folder_fd, slot.name.c_str()) != 0)
            return fail(why, named + create_error(slot, errno));
        return true;
    }
    // No set-id or sticky bits from a download.
    const mode_t mode = static_cast<mode_t>(libarchive::entry_perm(entry)) & 0777;
    unique_fd fd(::openat(slot.folder_fd, slot.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode));
    if (!fd) return fail(why, named + create_error(slot, errno));
    const std::uint64_t before = written;
    if (!copy_data(reader, fd.get(), slot, written, max_bytes, why)) return false;
    // Only a hint to the kernel: a failure here costs nothing but time later.
    // Worth it for a large file, whose writeback then overlaps the rest of the
    // extraction; for a small one the call costs more than it saves, and the
    // final flush writes many small files together better.
    if (start_writeback && written - before >= writeback_worth_starting)
        ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (!fd.close_checked()) return fail(why, named + disk_error(slot, errno, "Write failed"));
    return true;
}

}  // namespace

void entry_folders::note_made(const std::string& folder) {
    for (std::string up = folder; !up.empty() && made_.insert(up).second; up = folder_of(up)) {
    }
}

bool entry_folders::make(const std::string& path, std::string* why) {
    if (made_.count(path)) return true;
    if (!log_.make_folders(path, true, why)) return false;
    note_made(path);
    return true;
}

bool entry_folders::slot_for(const std::string& path, entry_slot& slot, std::string* why) {
    const std::string folder = folder_of(path);
    if (!folder.empty() && !made_.count(folder)) {
        if (!log_.make_folders(path, false, why)) return false;
        note_made(folder);
    }
    const int fd = fds_.get(folder);
    if (fd < 0) {
        const bool link = errno == ELOOP || errno == ENOTDIR || errno == EXDEV;
        return fail(why, "'" + printable_name(path) + "': " + (link ? "goes through a link on disk" : std::strerror(errno)));
    }
    std::string shown = root_.real_path + folder;
    if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    slot = {fd, name_of(path), std::move(shown)};
    return true;
}

bool finish_extraction(const package_root& root, const std::vector<planned_entry>& plan,
                       const std::string& list_path, futil::durability durability, rollback_log& log,
                       std::string* why) {
    // The list is what makes the files count: flush them first, so that a
    // power cut cannot leave a list naming files whose data never reached the
    // disk. A deferred caller keeps that promise with its own flush, before
    // anything (the registry) relies on the list.
    if (durability == futil::durability::flushed && ::syncfs(root.fd.get()) != 0)
        return fail(why, "cannot flush the extracted files");
    if (!futil::atomic_write_file(list_path, installed_files_list(plan, root.listed_path), 0644, durability))
        return fail(why, "cannot write the installed-files list: " + futil::write_failure_text(list_path, errno));
    log.commit();
    return true;
}

bool write_planned_entries(int archive_fd, const std::vector<planned_entry>& plan, const plan_rules& rules,
                           const std::function<bool(std::size_t i)>& prepare,
                           const std::function<bool(std::size_t i, entry_slot& slot)>& slot_of,
                           bool start_writeback, std::string* why) {
    read_archive reader = open_zip_reader(archive_fd, why);
    if (!reader) return false;
    std::uint64_t written = 0;
    for (std::size_t i = 0;; ++i) {
        archive_entry* entry = nullptr;
        const int r = libarchive::read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) {
            if (i != plan.size()) return fail(why, "archive changed during extraction");
            break;
        }
        if (r != ARCHIVE_OK) return fail(why, "damaged archive: " + archive_error(reader.get(), "unreadable header"));
        const auto now = plan_entry(entry, rules, why);
        if (!now) return false;
        if (i >= plan.size() || !(*now == plan[i])) return fail(why, "archive changed during extraction");
        if (!prepare(i)) return false;
        if (plan[i].kind == entry_kind::directory) continue;
        entry_slot slot;
        if (!slot_of(i, slot)) return false;
        if (!write_entry(reader.get(), entry, plan[i], slot, written, rules.max_total_bytes, start_writeback, why))
            return false;
    }
    return true;
}

std::optional<std::vector<planned_entry>> plan_and_write_entries(
    int archive_fd, const plan_rules& rules, const std::function<bool(std::size_t i, entry_slot& slot)>& slot_of,
    bool start_writeback, std::string* why) {
    read_archive reader = open_zip_reader(archive_fd, why);
    if (!reader) return std::nullopt;
    std::vector<planned_entry> plan;
    std::uint64_t declared = 0;
    std::uint64_t written = 0;
    for (std::size_t i = 0;; ++i) {
        archive_entry* entry = nullptr;
        const int r = libarchive::read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return none(why, "damaged archive: " + archive_error(reader.get(), "unreadable header"));
        auto planned = plan_entry(entry, rules, why);
        if (!planned) return std::nullopt;
        declared += planned->declared_size;
        if (planned->declared_size > rules.max_total_bytes || declared > rules.max_total_bytes)
            return none(why, "archive expands beyond the size limit");
        plan.push_back(std::move(*planned));
        if (plan.back().kind == entry_kind::directory) continue;
        entry_slot slot;
        if (!slot_of(i, slot)) return std::nullopt;
        if (!write_entry(reader.get(), entry, plan.back(), slot, written, rules.max_total_bytes, start_writeback, why))
            return std::nullopt;
    }
    if (!check_entry_set(plan, why)) return std::nullopt;
    return plan;
}

}  // namespace m_unzip::detail
