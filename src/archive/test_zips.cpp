/*
 * Writes zip files through libarchive and then edits their bytes in place to make archives that a
 * normal writer will not produce. write_zip produces stored entries by default, so each name and
 * its data appear literally in the file. The helpers below then find a central record by its name
 * and rewrite fields in it. Every edit reads the whole file into a string, changes it and writes
 * it back, so the changes take effect one call at a time.
 */
#include "archive/test_zips.h"

#include "testing/temp_env.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace archive_testing {

namespace fs = std::filesystem;

namespace {

// Deleters for unique_ptr, so the writer and each entry are freed when a check throws partway
// through.
struct writer_free {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct entry_free {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Only results below ARCHIVE_WARN throw, so warnings pass; a missing error string is shown as "?".
void check(int r, archive* a, const std::string& what) {
    if (r < ARCHIVE_WARN) throw std::runtime_error(what + ": " + (archive_error_string(a) ? archive_error_string(a) : "?"));
}

constexpr std::uint32_t central_signature = 0x02014b50;

// Little-endian: bytes 50 4b 01 02 at `at` give 0x02014b50, the value central_record looks for.
std::uint32_t le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}
unsigned le16(const std::string& b, std::size_t at) {
    return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Offset of the central directory record whose name is `name`.
std::size_t central_record(const std::string& bytes, const std::string& name) {
    // Tries every offset, so a match needs the signature, the stored name length and the name
    // bytes after the 46-byte fixed part all to agree; the first such record wins.
    for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
        if (le32(bytes, at) != central_signature) continue;
        const unsigned len = le16(bytes, at + 28);
        if (len == name.size() && bytes.compare(at + 46, len, name) == 0) return at;
    }
    throw std::runtime_error("no central record for " + name);
}

}  // namespace

void write_zip(const fs::path& path, const std::vector<zip_item>& items, bool compress) {
    std::unique_ptr<archive, writer_free> a(archive_write_new());
    check(archive_write_set_format_zip(a.get()), a.get(), "zip format");
    if (!compress) check(archive_write_set_options(a.get(), "zip:compression=store"), a.get(), "store");
    check(archive_write_open_filename(a.get(), path.c_str()), a.get(), "open " + path.string());
    for (const auto& item : items) {
        std::unique_ptr<archive_entry, entry_free> e(archive_entry_new());
        archive_entry_set_pathname(e.get(), item.name.c_str());
        archive_entry_set_perm(e.get(), item.mode);
        // A fixed mtime keeps the output identical from run to run.
        archive_entry_set_mtime(e.get(), 1700000000, 0);
        switch (item.type) {
            case zip_item::kind::file:
                archive_entry_set_filetype(e.get(), AE_IFREG);
                archive_entry_set_size(e.get(), static_cast<la_int64_t>(item.data.size()));
                break;
            case zip_item::kind::folder: archive_entry_set_filetype(e.get(), AE_IFDIR); break;
            case zip_item::kind::symlink:
                archive_entry_set_filetype(e.get(), AE_IFLNK);
                archive_entry_set_symlink(e.get(), item.data.c_str());
                break;
            // A hard link is given no data of its own: its size is 0 and no bytes are written for
            // it.
            case zip_item::kind::hardlink:
                archive_entry_set_filetype(e.get(), AE_IFREG);
                archive_entry_set_hardlink(e.get(), item.data.c_str());
                archive_entry_set_size(e.get(), 0);
                break;
        }
        check(archive_write_header(a.get(), e.get()), a.get(), "header " + item.name);
        if (item.type == zip_item::kind::file && !item.data.empty()) {
            if (archive_write_data(a.get(), item.data.data(), item.data.size()) !=
                static_cast<la_ssize_t>(item.data.size()))
                throw std::runtime_error("data " + item.name);
        }
    }
    // The zip central directory is written at close, so a failure here means the file is
    // incomplete.
    check(archive_write_close(a.get()), a.get(), "close");
}

int patch_bytes(const fs::path& path, std::string_view from, std::string_view to) {
    if (from.size() != to.size()) throw std::runtime_error("patch must keep the length");
    std::string bytes = testing_support::read_file(path);
    int count = 0;
    // The search resumes after each replacement, so replaced text is never matched again:
    // replacing "ab" with "ba" in "abab" gives "baba" with a count of 2.
    for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
        bytes.replace(at, from.size(), to);
        ++count;
    }
    testing_support::write_file(path, bytes);
    return count;
}

void set_central_mode(const fs::path& path, const std::string& name, unsigned mode) {
    std::string bytes = testing_support::read_file(path);
    const std::size_t at = central_record(bytes, name);
    bytes[at + 5] = 3;  // made on Unix, so the mode is read from the upper half
    // Overwrites all four bytes, clearing the lower half.
    put32(bytes, at + 38, static_cast<std::uint32_t>(mode) << 16);
    testing_support::write_file(path, bytes);
}

void point_entry_at(const fs::path& path, const std::string& name, const std::string& other) {
    std::string bytes = testing_support::read_file(path);
    // Reads the other entry's offset before writing, and both lookups use the same unmodified
    // bytes.
    const std::uint32_t offset = le32(bytes, central_record(bytes, other) + 42);
    put32(bytes, central_record(bytes, name) + 42, offset);
    testing_support::write_file(path, bytes);
}

void truncate_file(const fs::path& path, std::uintmax_t size) { fs::resize_file(path, size); }

}  // namespace archive_testing
