#include "archive/package_root.h"

#include "archive/entry_paths.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace m_unzip::detail {

namespace fs = std::filesystem;

namespace {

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
    const char* text = archive_error_string(a);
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

// A full disk is named as such: libarchive's own words ("Write failed") say
// nothing of why.
std::string disk_error(archive* disk, const std::string& target, const char* fallback) {
    const int err = archive_errno(disk);
    if (err == ENOSPC || err == EDQUOT)
        return futil::write_failure_text(std::filesystem::path(target).parent_path().string(), err);
    return archive_error(disk, fallback);
}

}  // namespace

bool copy_data(archive* reader, archive* disk, const std::string& target, std::uint64_t& written,
               std::uint64_t max_bytes, std::string* why) {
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
            return fail(why, "cannot write: " + disk_error(disk, target, "write error"));
    }
}

bool write_entry(archive* reader, archive* disk, archive_entry* entry, const planned_entry& plan,
                 const std::string& target, std::uint64_t& written, std::uint64_t max_bytes, std::string* why) {
    archive_entry_set_pathname(entry, target.c_str());
    if (plan.kind == entry_kind::symlink) {
        archive_entry_set_symlink(entry, plan.link_target.c_str());
    } else {
        // No set-id or sticky bits from a download.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    }
    if (archive_write_header(disk, entry) != ARCHIVE_OK)
        return fail(why, "'" + printable_name(plan.path) + "': " + disk_error(disk, target, "cannot create"));
    if (plan.kind == entry_kind::file && !copy_data(reader, disk, target, written, max_bytes, why)) return false;
    // A warning here is about times or permissions that could not be set.
    if (archive_write_finish_entry(disk) < ARCHIVE_WARN)
        return fail(why, "'" + printable_name(plan.path) + "': " + disk_error(disk, target, "cannot finish"));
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
                           const std::function<std::string(std::size_t i)>& target_of, std::string* why) {
    read_archive reader = open_zip_reader(archive_fd, why);
    if (!reader) return false;
    write_archive disk = open_disk_writer(why);
    if (!disk) return false;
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
        if (!prepare(i)) return false;
        if (plan[i].kind == entry_kind::directory) continue;
        if (!write_entry(reader.get(), disk.get(), entry, plan[i], target_of(i), written, rules.max_total_bytes, why))
            return false;
    }
    if (archive_write_close(disk.get()) != ARCHIVE_OK)
        return fail(why, "cannot finish extraction: " + archive_error(disk.get(), "close failed"));
    return true;
}

write_archive open_disk_writer(std::string* why) {
    write_archive disk(archive_write_disk_new());
    if (!disk) {
        fail(why, "out of memory");
        return disk;
    }
    // No ARCHIVE_EXTRACT_TIME: a file carries the time it was written, not the
    // archive's (the release date), or make and CMake would judge an upgraded
    // library older than the programs built against the old one and not relink.
    archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
    return disk;
}

}  // namespace m_unzip::detail
