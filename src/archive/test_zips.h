#pragma once
// Test support: real zip files written with libarchive, and byte-level edits
// for the archives no honest writer produces (NUL in a name, device entries,
// entries that share data).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace archive_testing {

struct zip_item {
    enum class kind { file, folder, symlink, hardlink };
    kind type = kind::file;
    std::string name;
    std::string data;  // file content, or the target of a link
    unsigned mode = 0644;
};

inline zip_item file(std::string name, std::string data, unsigned mode = 0644) {
    return {zip_item::kind::file, std::move(name), std::move(data), mode};
}
inline zip_item folder(std::string name) { return {zip_item::kind::folder, std::move(name), {}, 0755}; }
inline zip_item symbolic_link(std::string name, std::string target) {
    return {zip_item::kind::symlink, std::move(name), std::move(target), 0777};
}
inline zip_item hard_link(std::string name, std::string target) {
    return {zip_item::kind::hardlink, std::move(name), std::move(target), 0644};
}

// Writes the items in order. Stored (uncompressed) entries keep names and data
// findable in the bytes for the edits below.
void write_zip(const std::filesystem::path& path, const std::vector<zip_item>& items, bool compress = false);

// Replaces every occurrence of `from` with `to` (same length); the number replaced.
int patch_bytes(const std::filesystem::path& path, std::string_view from, std::string_view to);

// Sets the Unix mode (type and permission bits) in the central record of `name`.
void set_central_mode(const std::filesystem::path& path, const std::string& name, unsigned mode);

// Points the central record of `name` at the local header of `other`, so that
// both entries read the same bytes.
void point_entry_at(const std::filesystem::path& path, const std::string& name, const std::string& other);

// Cuts the file to its first `size` bytes.
void truncate_file(const std::filesystem::path& path, std::uintmax_t size);

}  // namespace archive_testing
