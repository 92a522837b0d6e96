#pragma once
// The archive library: unpacking a package's zip archive into the package
// folder and recording what it put there.
//
// An archive is outside input, so an extraction is all or nothing. Every
// header is checked before anything is written, and one entry that would land
// outside the package folder, inside the client's own data folder, or go
// through a symbolic link refuses the whole archive. A failure while writing
// (a damaged entry, a full disk, the size limit) puts the package folder back
// as it was: new files, links and folders are removed and replaced files come
// back. No installed-files list is written unless everything was extracted.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/futil.h"

namespace m_unzip {

struct unzip_limits {
    // Bytes an archive may unpack to, in all. A few hundred kilobytes of
    // deflate can expand to terabytes; real packages stay far below this.
    std::uint64_t max_total_bytes = std::uint64_t{4} << 30;
    // flushed: the files and the list are on disk when unzip returns.
    // deferred: the caller installs several archives as one unit and flushes
    // the file system once, after the last, before anything counts on them.
    futil::durability durability = futil::durability::flushed;
};

// Extracts the zip archive at archive_path below package_dir, keeping the
// inner paths and replacing files and links that exist, and writes the
// installed-files list to list_path (replacing it atomically). Nothing lands
// in or replaces protected_dir (the client's data folder; "" for none).
// The result is 1 when the whole archive was extracted and the list written,
// 0 otherwise; *error (when given) then says why.
int unzip(const std::string& archive_path, const std::string& package_dir,
          const std::string& list_path, const std::string& protected_dir);
int unzip(const std::string& archive_path, const std::string& package_dir,
          const std::string& list_path, const std::string& protected_dir,
          const unzip_limits& limits, std::string* error);

// True when the file has the structure of a zip (its end record, central
// directory and local headers agree); the data is not read.
bool is_zip_file(const std::string& archive_path);

// True when the file is a whole, readable zip: every entry's data reads
// through and checks out. Writes nothing.
bool verify_zip(const std::string& archive_path);

// After a crash: what interrupted extractions below package_dir had set
// aside is put back in place (restore, when the installation is undone) or
// dropped (when it was finished), and their hidden folders are removed.
// Nothing is put back into protected_dir.
void recover_set_aside(const std::string& package_dir, const std::string& protected_dir, bool restore);

}  // namespace m_unzip
