// The available list: the catalogue as the server last published it.
//
// Files in the data folder:
//   available.csv  one index line per package (layout in index_line.cpp), in
//                  the server's order, each ended by CR LF.
//   <id>.json      per package: one blank, the record's JSON text exactly as
//                  package_to_json writes it, CR LF. The id is written in
//                  decimal without padding (7.json, 123.json).
//
// The index carries id, date and version so that the common questions ("is
// there a newer release?", "what is listed?") never parse JSON; the record
// files carry everything, and are read only for the packages a caller needs.
//
// save_available writes the record files before the index, so that a power
// cut never leaves an index line naming an empty or partial record. A record
// that replaces a file goes to a temporary file beside it; a record file that
// did not exist is written in place, since no index names it yet. One flush
// of the file system then covers them all, and only after it are the
// temporaries renamed over the old files, so each keeps a whole content, old
// or new. The index is written last. A record file whose content would not
// change is left as it is: a refresh of a large catalogue then costs one read
// per package instead of one write. Once the new index is in place, the
// record files that it does not name are deleted, except those of installed
// packages, which the flags rebuild and the lists still read.
//
// A record with a negative id never enters the list: the installed registry
// reads -1 as its removed marker, so such a package could be extracted but
// never registered, and its files could then not be removed by anything.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "config/config.h"
#include "config/futil.h"
#include "packages/local_database.h"
#include "packages/local_database_files.h"
#include "text/string_helpers.h"

namespace local_database {

namespace detail {

std::string data_file_path(std::string_view name) {
    std::string path = config::get_package_data_directory();
    path += name;
    return path;
}

std::string record_file_path(std::int32_t id) {
    return data_file_path(std::to_string(id) + ".json");
}

std::vector<bare_package> read_index_file(std::string_view stem) {
    const auto text = futil::read_whole_file(data_file_path(std::string(stem) + ".csv"));
    if (!text) return {};
    return parse_index_text(*text);
}

std::int32_t find_package_id(std::string_view name, const std::vector<bare_package>& index) {
    std::unordered_set<std::int32_t> seen;
    // A name with control characters is shown escaped (string_helpers::
    // shown_text), and the graphical client takes the name from the row it
    // shows: that form finds the package too, when no name matches as it is.
    std::int32_t shown_match = -1;
    for (const auto& entry : index) {
        if (!seen.insert(entry.id).second) continue;
        const package record = load_one_package(entry.id, package_info::members::name);
        const auto record_name = package_info::text_of(record.name);
        if (string_helpers::compare_strings_insensitive(record_name, name)) return entry.id;
        if (shown_match < 0 && string_helpers::compare_strings_insensitive(string_helpers::shown_text(record_name), name))
            shown_match = entry.id;
    }
    return shown_match;
}

}  // namespace detail

namespace {

// The id a file name stands for when it is a record file's name exactly as
// record_file_path writes it ("7.json", "-3.json"; not "007.json").
std::optional<std::int32_t> record_file_id(std::string_view name) {
    constexpr std::string_view suffix = ".json";
    if (!name.ends_with(suffix)) return std::nullopt;
    const std::string_view stem = name.substr(0, name.size() - suffix.size());
    std::int32_t id = 0;
    const auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), id);
    if (ec != std::errc{} || end != stem.data() + stem.size() || std::to_string(id) != stem) return std::nullopt;
    return id;
}

// One scan of the data folder by name alone: no file is opened or examined,
// so a folder of many thousand records costs one pass of directory reads and
// one unlink per file that goes. Failures leave a file behind, nothing worse.
void delete_record_files_except(const std::unordered_set<std::int32_t>& keep) {
    namespace fs = std::filesystem;
    std::vector<fs::path> unlisted;
    std::error_code ec;
    for (fs::directory_iterator it(detail::data_file_path(""), ec), end; !ec && it != end; it.increment(ec)) {
        const auto id = record_file_id(it->path().filename().native());
        if (id && !keep.count(*id)) unlisted.push_back(it->path());
    }
    for (const auto& path : unlisted) ::unlink(path.c_str());
}

// A replacement written beside its record file, renamed over it after the flush.
struct pending_rename {
    std::string temporary;
    std::string path;
};

void discard(const std::vector<pending_rename>& pending) {
    for (const auto& p : pending) ::unlink(p.temporary.c_str());
}

}  // namespace

bool save_available(const std::vector<package>& packages) {
    auto listed = [](const package& p) { return p.id >= 0; };
    std::vector<pending_rename> pending;
    for (const auto& p : packages) {
        if (!listed(p)) continue;
        const std::string path = detail::record_file_path(p.id);
        const std::string content = " " + package_info::package_to_json(p) + "\r\n";
        const auto old = futil::read_whole_file(path);
        if (old == content) continue;
        if (!old && futil::write_new_file(path, content)) continue;
        // Also a file that could not be read: whatever it is, it is replaced whole.
        auto temporary = futil::write_temporary_beside(path, content);
        if (!temporary) {
            discard(pending);
            return false;
        }
        pending.push_back({std::move(*temporary), path});
    }
    if (!futil::sync_filesystem_of(detail::data_file_path("available.csv"))) {
        discard(pending);
        return false;
    }
    for (std::size_t k = 0; k < pending.size(); ++k) {
        if (std::rename(pending[k].temporary.c_str(), pending[k].path.c_str()) != 0) {
            discard({pending.begin() + static_cast<std::ptrdiff_t>(k), pending.end()});
            return false;
        }
    }
    if (!futil::atomic_write_file(detail::data_file_path("available.csv"), available_index_text(packages)))
        return false;

    std::unordered_set<std::int32_t> keep;
    for (const auto& p : packages)
        if (listed(p)) keep.insert(p.id);
    for (const auto& p : load_installed()) keep.insert(p.id);
    delete_record_files_except(keep);
    return true;
}

std::string available_index_text(const std::vector<package>& packages) {
    std::string index;
    for (const auto& p : packages) {
        if (p.id < 0) continue;
        index += format_index_line(p);
        index += "\r\n";
    }
    return index;
}

namespace {

std::vector<package> load_records(package_info::member_set wanted, const std::unordered_set<std::int32_t>* only) {
    const auto index = load_available_index();
    const std::string folder = detail::data_file_path("");
    std::vector<package> records;
    records.reserve(only ? only->size() : index.size());
    // A damaged index may list an id twice; its record is still read once.
    std::unordered_map<std::int32_t, std::size_t> first_position;
    for (const auto& entry : index) {
        if (only && !only->contains(entry.id)) continue;
        const auto [it, fresh] = first_position.emplace(entry.id, records.size());
        if (fresh)
            records.push_back(package_info::package_from_json_file(folder + std::to_string(entry.id) + ".json", wanted));
        else
            records.push_back(records[it->second]);
    }
    return records;
}

}  // namespace

std::vector<package> load_available(package_info::member_set wanted) { return load_records(wanted, nullptr); }

std::vector<package> load_available_of(const std::unordered_set<std::int32_t>& ids, package_info::member_set wanted) {
    return load_records(wanted, &ids);
}

std::vector<bare_package> load_available_index() { return detail::read_index_file("available"); }

std::vector<bare_package> load_available_index_of(const std::unordered_set<std::int32_t>& ids) {
    const auto text = futil::read_whole_file(detail::data_file_path("available.csv"));
    return text ? parse_index_entries_of(*text, ids) : std::vector<bare_package>{};
}

std::optional<saved_list_stamp> available_list_stamp() {
    struct stat st {};
    if (::stat(detail::data_file_path("available.csv").c_str(), &st) != 0) return std::nullopt;
    const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return saved_list_stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), st.st_size,
                            ns(st.st_mtim), ns(st.st_ctim)};
}

package load_one_package(std::int32_t id, package_info::member_set wanted) {
    if (wanted == package_info::members::all)
        if (auto* memo = detail::open_read_pass()) {
            auto [it, fresh] = memo->records.try_emplace(id);
            if (fresh) it->second = package_info::package_from_json_file(detail::record_file_path(id));
            return it->second;
        }
    return package_info::package_from_json_file(detail::record_file_path(id), wanted);
}

const package& record_cache::get(std::int32_t id) {
    auto found = records_.find(id);
    // Nodes stay where they are as the map grows: references handed out
    // remain good for the cache's life.
    if (found == records_.end()) found = records_.emplace(id, load_one_package(id)).first;
    return found->second;
}

bare_package load_one_available_bare_package(std::int32_t id) {
    for (auto& entry : load_available_index()) {
        if (entry.id == id) return entry;
    }
    bare_package none;
    none.id = -1;
    return none;
}

std::int32_t get_available_count() { return get_indexed_count("available"); }

std::int32_t get_indexed_count(std::string_view stem) {
    return static_cast<std::int32_t>(detail::read_index_file(string_helpers::trim_right(stem)).size());
}

std::int32_t get_file_line_count(const std::string& path) {
    const auto text = futil::read_whole_file(std::string(string_helpers::trim_right(path)));
    if (!text) return -1;
    return static_cast<std::int32_t>(count_lines(*text));
}

namespace {

// What identifies one version of the index file. A refresh always puts a new
// index in place by rename, after its records, so while this stays the same
// the records it names are the ones an earlier lookup read.
struct index_identity {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const index_identity&) const = default;
};

std::optional<index_identity> identity_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return index_identity{path, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace

std::int32_t get_package_id(std::string_view name) {
    // A command often resolves the same name twice (the command line, then
    // its operation), and each lookup reads records until the name matches:
    // at 10,000 packages that is most of the command's time. The last answer
    // is kept for as long as the index file is the same one.
    struct remembered {
        index_identity index;
        std::string name;
        std::int32_t id = -1;
    };
    static std::mutex mutex;
    static std::optional<remembered> last;

    const auto index = identity_of(detail::data_file_path("available.csv"));
    {
        std::lock_guard lock(mutex);
        if (index && last && last->index == *index && last->name == name) return last->id;
    }
    const std::int32_t id = detail::find_package_id(name, load_available_index());
    // Read after the lookup too: a refresh in between must not pair the new
    // index with an answer from the old records.
    if (index && identity_of(index->path) == index) {
        std::lock_guard lock(mutex);
        last = remembered{*index, std::string(name), id};
    }
    return id;
}

std::vector<std::string> get_package_names(const std::vector<std::int32_t>& ids) {
    std::vector<std::string> names;
    names.reserve(ids.size());
    std::unordered_map<std::int32_t, std::string> known;
    for (const auto id : ids) {
        auto it = known.find(id);
        if (it == known.end())
            it = known.emplace(id, std::string(package_info::text_of(load_one_package(id).name))).first;
        names.push_back(it->second);
    }
    return names;
}

}  // namespace local_database
