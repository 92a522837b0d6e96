/*
 * Low-level POSIX file helpers: full writes that retry on EINTR, crash-safe replacement through a
 * mkostemp temporary beside the target followed by rename, reads capped at a byte limit, and bulk
 * deletion spread over up to four threads. atomic_write_file and write_temporary_beside name their
 * temporaries path + ".tmp." + six characters, the form temporary_target recognises. remove_tree
 * collects the files first, hands them to remove_files, then removes what remains. Descriptors
 * live in unique_fd and are closed with close_checked, so a failed close counts as a failed write.
 */
#include "config/futil.h"
#include "config/unique_fd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

namespace futil {

// write may take fewer bytes than asked, so the loop drops what was written and writes the rest.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

// "a/b" gives "a", "/x" gives "/", and a bare "x" gives ".".
std::string parent_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// do_one(k) for every k below count: on four threads from worth_threads on,
// below which a thread costs more than the overlap saves. A thread that
// cannot be started leaves its share to the others.
void on_several_threads(std::size_t count, std::size_t worth_threads, const std::function<void(std::size_t)>& do_one) {
    // Four threads including the caller: three helpers plus the calling thread.
    constexpr std::size_t threads = 4;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // The atomic counter hands out each index exactly once, so every k below count is done by
        // one thread.
        for (std::size_t k; (k = next++) < count;) do_one(k);
    };
    std::vector<std::jthread> helpers;
    if (count >= worth_threads) {
        try {
            // A jthread joins when it is destroyed, so all helpers finish before this function
            // returns.
            for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
        } catch (const std::system_error&) {
        }
    }
    // The caller works as well. With no helpers, because count is small or none could start, it
    // does everything itself.
    work();
}

}  // namespace

std::vector<bool> remove_files(const std::vector<std::string>& paths) {
    // char rather than bool: vector<bool> packs bits, and threads writing neighbouring elements
    // would share a byte.
    std::vector<char> removed(paths.size(), 0);
    // unlink removes a link, not its target, and fails on a folder.
    on_several_threads(paths.size(), 16, [&](std::size_t k) { removed[k] = ::unlink(paths[k].c_str()) == 0; });
    return {removed.begin(), removed.end()};
}

void remove_trees(const std::vector<std::string>& folders) {
    on_several_threads(folders.size(), 4, [&](std::size_t k) {
        std::error_code ec;
        // Errors are ignored, so a missing folder is simply skipped.
        std::filesystem::remove_all(folders[k], ec);
    });
}

void remove_tree(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    // The walk stops at its first error. is_directory follows links, so the is_symlink test makes
    // a link to a folder count as a file that is unlinked.
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_directory(ec) || it->is_symlink(ec)) files.push_back(it->path().string());
    remove_files(files);
    // What is left: the folders, and whatever the walk could not list.
    std::filesystem::remove_all(folder, ec);
}

bool sync_directory(const std::string& dir) {
    // unique_fd closes the folder whether or not fsync succeeds.
    unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

bool sync_filesystem_of(const std::string& path) {
    // syncfs flushes the whole file system that holds the parent folder, not only this file.
    unique_fd fd(::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::syncfs(fd.get()) == 0;
}

std::optional<std::string> write_temporary_beside(const std::string& path, const std::string& content,
                                                  mode_t mode) {
    // mkostemp replaces XXXXXX in place, so it needs a writable, null-terminated buffer.
    std::string tmpl = path + ".tmp.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    unique_fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return std::nullopt;
    const std::string temp_path(name.data());
    // fchmod sets the requested mode on the file mkostemp created.
    const bool written = ::fchmod(fd.get(), mode) == 0 && write_all(fd.get(), content);
    // close_checked runs first, so the descriptor is closed even when writing failed.
    if (!fd.close_checked() || !written) {
        ::unlink(temp_path.c_str());
        return std::nullopt;
    }
    return temp_path;
}

bool write_new_file(const std::string& path, const std::string& content, mode_t mode) {
    // O_EXCL makes the open fail when path exists, so an existing file is never overwritten.
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) return false;
    const bool written = write_all(fd.get(), content);
    if (!fd.close_checked() || !written) {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

bool atomic_write_file(const std::string& path, const std::string& content, mode_t mode, durability when) {
    const bool flush = when == durability::flushed;
    std::string tmpl = path + ".tmp.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    unique_fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return false;
    const std::string temp_path(name.data());
    const bool written = ::fchmod(fd.get(), mode) == 0 &&
                         write_all(fd.get(), content) &&
                         (!flush || ::fsync(fd.get()) == 0);
    // rename replaces the target in one step. On any failure the temporary is deleted and the old
    // file stays as it was.
    if (!fd.close_checked() || !written || ::rename(temp_path.c_str(), path.c_str()) != 0) {
        ::unlink(temp_path.c_str());
        return false;
    }
    // The rename is only durable once the folder is flushed; a caller that
    // relies on the new content after a power cut must hear if it is not.
    if (flush && !sync_directory(parent_of(path))) return false;
    return true;
}

std::optional<std::string> read_file_limited(const std::string& path, std::size_t max_bytes) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    // Read straight into a string of the file's size: growing it piece by
    // piece copied a 250 kB catalogue list several times over. The size is
    // only a hint (the file may change while it is read); the loop below
    // still reads to the end and keeps the limit.
    struct stat st {};
    std::size_t expected = 0;
    // Only a regular file's size is used; pipes and proc files report no usable size.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        expected = static_cast<std::size_t>(st.st_size);
    if (expected > max_bytes) return std::nullopt;
    std::string out;
    // The extra byte leaves room for the read that finds end-of-file without a resize. 4096 covers
    // files whose size said 0.
    out.resize(std::max<std::size_t>(expected + 1, 4096));
    std::size_t used = 0;
    for (;;) {
        // A full buffer doubles, so a file that grew while being read still comes back whole.
        if (used == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        // Checked after each read: exactly max_bytes is accepted and one byte more refused (a
        // 100-byte file passes a limit of 100 and fails one of 99).
        if (used > max_bytes) return std::nullopt;
    }
    out.resize(used);
    return out;
}

std::optional<std::string> read_whole_file(const std::string& path) {
    // size_t(-1) is the largest size, so there is in effect no limit.
    return read_file_limited(path, static_cast<std::size_t>(-1));
}

std::string write_failure_text(const std::string& path, int err) {
    if (err == ENOSPC || err == EDQUOT) return "no space left on the device holding " + path;
    return "cannot write " + path + (err != 0 ? std::string(": ") + std::strerror(err) : std::string());
}

std::optional<std::string> temporary_target(std::string_view name) {
    // mkstemp's six characters.
    constexpr std::string_view infix = ".tmp.";
    constexpr std::size_t random = 6;
    // The name must be longer than ".tmp." plus six characters, so the target part is never empty:
    // "a.tmp.Ab3xY9" gives "a".
    if (name.size() <= infix.size() + random) return std::nullopt;
    const std::size_t at = name.size() - random - infix.size();
    if (name.substr(at, infix.size()) != infix) return std::nullopt;
    for (const char c : name.substr(name.size() - random))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
    return std::string(name.substr(0, at));
}

bool file_exists(const std::string& path) {
    struct stat st {};
    // stat follows links. Only a regular file counts, so a folder gives false.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace futil
