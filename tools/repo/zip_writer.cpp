/*
 * Writes a zip archive with libarchive into a uniquely named temporary file beside the target, and
 * renames it onto the target only when finish succeeds. Readers therefore see either the previous
 * file or a complete archive. create reserves the temporary file and configures the writer;
 * add_file writes one entry at a time from a byte_source callback, a string or a disk file. finish
 * closes the archive and descriptor, sets mode 0644 and renames. A writer destroyed without a
 * successful finish deletes its temporary file.
 */
#include "tools/repo/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

namespace repo_tool {

namespace fs = std::filesystem;

void archive_deleter::operator()(::archive* a) const { archive_write_free(a); }

namespace {

struct entry_deleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

struct fd_owner {
    int fd = -1;
    ~fd_owner() {
        if (fd >= 0) ::close(fd);
    }
};

std::string archive_error(::archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown libarchive error";
}

bool fail(std::string* why, const std::string& what) {
    if (why) *why = what;
    return false;
}

}  // namespace

std::optional<zip_writer> zip_writer::create(const fs::path& target, compression method,
                                             std::string* why) {
    std::error_code ec;
    // A failure here is ignored; mkstemp then fails and reports the reason.
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    // mkstemp reserves a unique sibling name on the same file system, so the
    // final rename is atomic.
    std::string tmpl = target.string() + ".tmpXXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkstemp overwrites the six X characters in buf in place, so buf afterwards holds the real
    // temporary name.
    fd_owner reserved{::mkstemp(buf.data())};
    if (reserved.fd < 0) {
        if (why) *why = "cannot create " + tmpl + ": " + std::strerror(errno);
        return std::nullopt;
    }
    fs::path temp(buf.data());

    std::unique_ptr<::archive, archive_deleter> a(archive_write_new());
    const char* options =
        method == compression::store ? "zip:compression=store" : "zip:compression=deflate";
    if (!a || archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        archive_write_set_options(a.get(), options) != ARCHIVE_OK ||
        // No padding after the end of the central directory.
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
        archive_write_open_fd(a.get(), reserved.fd) != ARCHIVE_OK) {
        // a is null only when archive_write_new itself failed.
        if (why) *why = a ? archive_error(a.get()) : "out of memory";
        fs::remove(temp, ec);
        return std::nullopt;
    }
    // libarchive writes through the descriptor but does not close it; our
    // owner closes it after archive_write_close.
    zip_writer w(std::move(a), target, temp);
    // The descriptor moves into the writer, and reserved is reset so its destructor does not close
    // it.
    w.fd_ = reserved.fd;
    reserved.fd = -1;
    return w;
}

zip_writer::zip_writer(std::unique_ptr<::archive, archive_deleter> a, fs::path target,
                       fs::path temp)
    : archive_(std::move(a)), target_(std::move(target)), temp_(std::move(temp)) {}

zip_writer::zip_writer(zip_writer&& o) noexcept
    : archive_(std::move(o.archive_)),
      target_(std::move(o.target_)),
      temp_(std::move(o.temp_)),
      fd_(o.fd_),
      finished_(o.finished_) {
    // The moved-from writer keeps no descriptor and no temp path, so its destructor neither closes
    // nor deletes anything.
    o.fd_ = -1;
    o.temp_.clear();
}

zip_writer::~zip_writer() {
    // The archive is freed before the descriptor it writes through is closed.
    archive_.reset();
    if (fd_ >= 0) ::close(fd_);
    if (!finished_ && !temp_.empty()) {
        std::error_code ec;
        fs::remove(temp_, ec);
    }
}


bool zip_writer::add_file(std::string_view entry_name, std::uint64_t size, std::time_t mtime,
                          const byte_source& source, std::string* why) {
    // archive_ is null after finish or after a move.
    if (!archive_ || finished_) return fail(why, "archive already closed");
    std::unique_ptr<archive_entry, entry_deleter> e(archive_entry_new());
    if (!e) return fail(why, "out of memory");
    archive_entry_set_pathname(e.get(), std::string(entry_name).c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    // The size goes into the header before any data, so the source must then supply exactly size
    // bytes.
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    archive_entry_set_mtime(e.get(), mtime, 0);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    if (archive_write_header(archive_.get(), e.get()) != ARCHIVE_OK)
        return fail(why, std::string(entry_name) + ": " + archive_error(archive_.get()));

    // Data moves in 64 KiB chunks; a 100000-byte entry takes one request of 65536 bytes and then
    // one of 34464.
    std::vector<char> buf(64 * 1024);
    std::uint64_t left = size;
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        std::size_t got = source(buf.data(), want);
        // A source that returns 0 before size bytes are written, or more than was asked for, fails
        // the entry.
        if (got == 0 || got > want)
            return fail(why, std::string(entry_name) + ": source ended early");
        if (archive_write_data(archive_.get(), buf.data(), got) != static_cast<la_ssize_t>(got))
            return fail(why, std::string(entry_name) + ": " + archive_error(archive_.get()));
        left -= got;
    }
    if (archive_write_finish_entry(archive_.get()) != ARCHIVE_OK)
        return fail(why, std::string(entry_name) + ": " + archive_error(archive_.get()));
    return true;
}

bool zip_writer::add_file(std::string_view entry_name, std::string_view content,
                          std::time_t mtime, std::string* why) {
    std::size_t pos = 0;
    // pos is captured by reference and advances with each call; passing content.size() as the size
    // ends the source exactly at the string's end.
    return add_file(entry_name, content.size(), mtime, [&](char* out, std::size_t n) {
        std::size_t k = std::min(n, content.size() - pos);
        std::memcpy(out, content.data() + pos, k);
        pos += k;
        return k;
    }, why);
}

bool zip_writer::add_file_from_disk(std::string_view entry_name, const fs::path& source,
                                    std::time_t mtime, std::string* why) {
    // O_NOFOLLOW makes the open fail on a symbolic link.
    fd_owner in{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (in.fd < 0) return fail(why, source.string() + ": " + std::strerror(errno));
    std::error_code ec;
    // The entry size is the file's size at this moment; a read that returns 0 sooner makes
    // add_file fail.
    std::uint64_t size = fs::file_size(source, ec);
    if (ec) return fail(why, source.string() + ": " + ec.message());
    return add_file(entry_name, size, mtime, [&](char* out, std::size_t n) -> std::size_t {
        for (;;) {
            ssize_t r = ::read(in.fd, out, n);
            if (r < 0 && errno == EINTR) continue;
            // EINTR is retried; end of file and other errors both return 0.
            return r > 0 ? static_cast<std::size_t>(r) : 0;
        }
    }, why);
}

bool zip_writer::finish(std::string* why) {
    if (!archive_ || finished_) return fail(why, "archive already closed");
    // The central directory is written by close; a destructor could not
    // report its failure.
    int rc = archive_write_close(archive_.get());
    // The message is copied before reset frees the archive that owns it.
    std::string close_error = rc == ARCHIVE_OK ? "" : archive_error(archive_.get());
    archive_.reset();
    // The result of close is checked because some write errors only show up there.
    bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (rc != ARCHIVE_OK) return fail(why, target_.string() + ": " + close_error);
    if (!closed) return fail(why, target_.string() + ": write failed");
    // mkstemp creates the file with mode 0600; chmod makes the published archive readable by
    // others.
    if (::chmod(temp_.c_str(), 0644) != 0)
        return fail(why, target_.string() + ": " + std::strerror(errno));
    std::error_code ec;
    // rename replaces any existing target in one step, since both files share a folder.
    fs::rename(temp_, target_, ec);
    if (ec) return fail(why, target_.string() + ": " + ec.message());
    // This is set only after the rename, so the destructor removes the temporary file after any
    // earlier failure.
    finished_ = true;
    return true;
}

}  // namespace repo_tool
