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
#include <string_view>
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
    // The displaced-files folder: the hidden folder below package_dir where
    // files and links the extraction replaces wait until it completes
    // (new_displaced_folder_name()). A caller that records it in its journal
    // can have a crash recovered (recover_displaced); empty: a fresh name
    // nobody records.
    std::string displaced_folder;
};

// The suffix of a user's file that an installation was forced to move out of
// its way: "notes/todo.txt" is kept as "notes/todo.txt.cvpm-old".
inline constexpr std::string_view kept_file_suffix = ".cvpm-old";

// True when a component of the path is a name the client makes for itself
// inside the package folder: a hidden ".cvpm-" folder (an extraction's
// displaced files) or a kept file. An archive that shipped one could pose as
// the client's own state, so the extraction refuses such entries.
bool is_reserved_name(std::string_view path);

// True when path is exactly what the extraction makes of an accepted entry
// name: relative, "/"-separated, normalized, not empty, not reserved.
bool is_plain_entry_path(std::string_view path);

// A fresh name for unzip_limits::displaced_folder: ".cvpm-unzip-" and six
// random letters or digits. No archive may ship a name of that form.
std::string new_displaced_folder_name();
// True when name has exactly that form (one component, nothing else).
bool is_displaced_folder_name(const std::string& name);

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

// The paths, relative to the package folder, of the files and links an
// extraction would create, in archive order; nothing when the archive cannot
// be read or a name in it would be refused. What is already on disk is not
// consulted, so unzip may still refuse the archive.
std::optional<std::vector<std::string>> list_entries(const std::string& archive_path, std::string* why = nullptr);

// Paths below the package folder are resolved by openat2 where the kernel
// offers it, one component at a time with O_NOFOLLOW where it does not; both
// refuse every link on the way. Only tests force the second way, to run the
// same cases through both: force_component_walk(true) in the same process,
// or for the real programs the variable CVPM_TEST_NO_OPENAT2=1, which each
// program's main() reads once (apply_test_resolution_from_environment).
void force_component_walk(bool on);
void apply_test_resolution_from_environment();

// Zip headers carry local times, which the zip reader converts with mktime,
// twice for every entry; with TZ unset the C library looks at /etc/localtime
// again on every call. Called once at a program's start, before any thread:
// an unset TZ becomes ":/etc/localtime", the same zone, read once. (Programs
// the client starts inherit it and keep the same local time.)
void read_time_zone_once();

// After a crash: what the interrupted extractions that used the
// displaced-files folders named had displaced is put back in place (restore,
// when the installation is undone) or dropped (when it was finished), and
// those folders are removed. Only folders named here, by the caller's own journal,
// are read: any other folder of that form is left alone, whoever made it.
// Nothing is put back into protected_dir.
void recover_displaced(const std::string& package_dir, const std::string& protected_dir, bool restore,
                       const std::vector<std::string>& folders);

}  // namespace m_unzip
