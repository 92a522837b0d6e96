#pragma once
// The local database, plain files in the package data folder:
//   - the available list: the catalogue as last fetched from the server
//     ("available.csv" plus one "<id>.json" record file per package);
//   - the installed registry ("installed.csv") and each installed package's
//     list of the files it put on disk ("files/<id>.lst");
//   - update detection between the two, by package date alone.
//
// Nothing is kept in memory between calls: every call reads the files as they
// are at that moment, and every change rewrites a file whole and atomically,
// so readers need no lock. Writers do: an operation that changes the database
// holds a db_lock (packages/db_lock.h) for its whole run, because the calls
// below that change a file are read-modify-write and do not lock by
// themselves.
//
// Missing files are empty lists. Lookups that find nothing answer -1 ids.
// Damaged index lines are skipped by every reader.
//
// For callers that ask about many packages in one go, the overloads that take
// a preloaded registry (load_installed()) or available index
// (load_available_index()) read nothing themselves.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "packages/index_line.h"
#include "config/futil.h"
#include "packages/package_info.h"

namespace local_database {

using package_info::bare_package;
using package_info::package;

// ---------------------------------------------------------------- available list

// Replaces the available list: writes each record file, then "available.csv"
// with one line per record in order, then deletes the record files that the
// new list does not name, except those of installed packages. Records with a
// negative id are left out (-1 is the installed registry's removed marker).
// False when a file could not be written; the index then still describes the
// previous list, and no record file has been deleted.
bool save_available(const std::vector<package>& packages);

// What tells one save of the available list from every other: each
// save_available puts a new index file in place by a rename. Nothing while
// there is no list. A refresh reads it before it fetches, and saves only if
// it is still the same once the database lock is held.
struct saved_list_stamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const saved_list_stamp&) const = default;
};
std::optional<saved_list_stamp> available_list_stamp();

// The content of "available.csv" that save_available writes for packages.
std::string available_index_text(const std::vector<package>& packages);

// One full record per index line, in line order (each record file read once);
// with only some members asked for, each file is read only as far as needed.
std::vector<package> load_available(package_info::member_set wanted = package_info::members::all);
// The same for the index lines of the ids given only (a list of what is
// installed reads 20 records of a catalogue of 10,000, not all of them).
std::vector<package> load_available_of(const std::unordered_set<std::int32_t>& ids,
                                       package_info::member_set wanted = package_info::members::all);
// The index lines alone (id, date, version), in line order.
std::vector<bare_package> load_available_index();
// The first undamaged index line of each id given, in line order; the other
// lines are read no further than their id.
std::vector<bare_package> load_available_index_of(const std::unordered_set<std::int32_t>& ids);

// The record file of id; a missing or unreadable file gives the record of an
// absent JSON object (texts and lists unset).
package load_one_package(std::int32_t id, package_info::member_set wanted = package_info::members::all);

// Whole records by id, each file read once while the cache lives: for work
// that visits the same records many times over (the dependency closures of
// every installed package, the flags and pkg-config files of each package
// and of what it needs). Only for the length of one piece of work: the
// records change when the catalogue is refreshed.
class record_cache {
public:
    const package& get(std::int32_t id);

private:
    std::unordered_map<std::int32_t, package> records_;
};
// While one is open on this thread, each installed-files list and each whole
// record is read from disk once: the flags rebuild asks for every installed
// package's list and record several times over (flags.dat, the pkg-config
// files, the modulefiles, the warnings). Only around work that writes
// neither; a list written meanwhile is read again. Nested ones share the
// outermost.
class read_pass {
public:
    read_pass();
    ~read_pass();
    read_pass(const read_pass&) = delete;
    read_pass& operator=(const read_pass&) = delete;

    struct memo;

private:
    std::unique_ptr<memo> memo_;
};

// The first index line with id; id -1 when there is none.
bare_package load_one_available_bare_package(std::int32_t id);

// parse_available_line is declared in packages/index_line.h.

// Number of entries of "available.csv"; 0 when it is missing.
std::int32_t get_available_count();
// Number of entries of the index file <stem>.csv in the data folder ("available"
// or "installed"); 0 when it is missing. Damaged lines are not counted, so the
// count always matches what the loaders return.
std::int32_t get_indexed_count(std::string_view stem);
// Number of lines of any file (a last line without a line end counts); -1 when
// it cannot be read.
std::int32_t get_file_line_count(const std::string& path);

// Id of the first listed package whose name matches (trailing blanks and the
// case of A-Z ignored; an empty name matches nothing); -1 when none.
std::int32_t get_package_id(std::string_view name);
// The name of each id's record, in the order of ids; "" for a record without one.
std::vector<std::string> get_package_names(const std::vector<std::int32_t>& ids);

// ---------------------------------------------------------------- installed registry

// The registry entries in file order (most recently added first); empty when
// nothing is installed.
std::vector<bare_package> load_installed();
// Rewrites the registry from the entries whose id is not -1; with none left
// the file is deleted. False when the file could not be written or deleted
// (it then keeps its previous content). Deferred, the new file is not
// flushed; the caller flushes the file system before it relies on it.
bool save_installed(const std::vector<bare_package>& packages,
                    futil::durability when = futil::durability::flushed);

// Records pkg's id, date and version: a package new to the registry goes in
// front, one already there is refreshed in place.
bool mark_installed(const bare_package& pkg);
// The same for several packages in order, in one write of the registry (so
// they count as installed together, or none does).
bool mark_installed(const std::vector<bare_package>& pkgs);
// Drops id from the registry, leaving its installed-files list in place (a
// removal still needs it to find the files). False when it could not write.
bool drop_from_registry(std::int32_t id);
// Drops id from the registry and deletes its installed-files list file (the
// installed files themselves are left alone).
bool remove_from_installed(std::int32_t id);

bool is_package_installed_id(std::int32_t id);
bool is_package_installed_id(std::int32_t id, const std::vector<bare_package>& installed);
bool is_package_installed_obj(const bare_package& pkg);

// The first registry entry with id, or an entry with id -1 and no version.
bare_package get_installed_pkg(std::int32_t id);
bare_package get_installed_pkg(std::int32_t id, const std::vector<bare_package>& installed);

// The installed version as the registry holds it, cut to at most this width
// and without trailing blanks; empty when the package is not installed.
inline constexpr std::size_t installed_version_width = 20;
std::string get_installed_version(std::int32_t id);
std::string get_installed_version(std::int32_t id, const std::vector<bare_package>& installed);

std::int32_t get_installed_count();

// ---------------------------------------------------------------- installed files

// One path per line of the package's installed-files list, whole lines with
// surrounding blanks removed; empty when the list does not exist.
std::vector<std::string> get_installed_files_for_package(std::int32_t id);
// Writes the package's installed-files list from files, one path per line.
bool save_installed_files_for_package(std::int32_t id, const std::vector<std::string>& files);
// Deletes the files and symbolic links (never what a link points to) named in
// the package's list that lie inside the package directory, then folders left
// empty by that (never the package directory itself or "data"), then the list
// file. Listed paths outside the package directory are skipped. Failures are
// ignored.
void delete_installed_files_for_package(std::int32_t id);
// The same for several packages as one removal: the other packages' lists are
// read once, and each folder is resolved and, when emptied, removed once.
void delete_installed_files_for_packages(const std::vector<std::int32_t>& ids);
// The same rules for the given full paths of package id, without a list file:
// what an installation that is being undone had created.
void delete_package_files(std::int32_t id, const std::vector<std::string>& files);

// A template file is a listed path containing "/templates/" and ".json"
// (case-sensitive).
bool is_template_file(std::string_view path);
std::int32_t get_template_count_for_package(const bare_package& pkg);
// The n-th template file of the package's list, counting from 1; nothing when
// there are fewer than n.
std::optional<std::string> get_template_for_package(const bare_package& pkg, std::int32_t n);
// Every template file of the package's list, in list order (one read).
std::vector<std::string> get_templates_for_package(const bare_package& pkg);
// The text of a package's template file (a path its list names); nothing
// when it cannot be read. Read once in a read pass.
std::optional<std::string> read_template(const std::string& path);

// ---------------------------------------------------------------- update detection

// True when available's date is strictly later than installed's, comparing
// year, then month, then day. Versions play no part.
bool update_available(const bare_package& installed, const bare_package& available);
// True when pkg's id is installed, is listed as available, and the available
// date is later than the installed one. pkg's own date is not used.
bool update_available_for_package_obj(const bare_package& pkg);
// The same for the first listed package with that name.
bool update_available_for_package_name(std::string_view name);

// Ids of the installed packages that have an update, in registry order.
std::vector<std::int32_t> upgradable_ids();
std::vector<std::int32_t> upgradable_ids(const std::vector<bare_package>& installed,
                                         const std::vector<bare_package>& available_index);
// The full available records of the installed packages that have an update,
// in registry order; empty when none has.
std::vector<package> updates_available();

}  // namespace local_database
