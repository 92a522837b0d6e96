// Crash recovery on whatever the journal holds. The journal is a file in the
// user's folder: damaged, truncated or edited, it must never make recovery
// delete, move or remove anything but what a plan may touch: the client's own
// data folder, a package's backup folder, the paths that a package's archive
// or staging folder names (and the user's files kept beside them as
// NAME.cvpm-old), an installed package's listed files, and the extraction's
// displaced-files folders.
//
// The home holds, before every run: an installed package "alpha" (listed,
// registered, with an old copy in data/backup/1), the archive of "beta" in the
// private downloads folder, the staging folder of "gamma" (its archive gone),
// files of the user's ("mine.txt", "notes/") and a file outside the package
// folder. The input is the journal's text, where "@A" stands for beta's
// archive path, "@H" for its SHA-256 and "@S" for gamma's staging folder.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "config/config.h"
#include "config/sha256.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_home.h"
#include "operations/journal.h"
#include "packages/db_lock.h"

namespace {

namespace fs = std::filesystem;

using fuzz_support::get;
using fuzz_support::put;

void write_zip(const fs::path& path, const std::map<std::string, std::string>& files) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, path.c_str());
    for (const auto& [name, data] : files) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        archive_write_header(a, e);
        archive_write_data(a, data.data(), data.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

struct layout {
    fs::path pkg, data, outside, archive, staging;
    std::string sha256;
};

// What recovery must leave exactly as it is.
std::map<std::string, std::string> untouchable(const layout& l) {
    std::map<std::string, std::string> out;
    for (const fs::path& p : {l.pkg / "mine.txt", l.pkg / "notes" / "todo.txt", l.outside / "secret.txt",
                              l.data / "available.csv", l.data / "2.json"})
        out[p.string()] = fs::exists(p) ? get(p) : "(gone)";
    return out;
}

layout arrange() {
    const auto& home = fuzz_support::private_home();
    std::string pkg = home.package_dir;
    pkg.pop_back();
    layout l{pkg, pkg + "/data", home.root + "/outside", {}, {}, {}};
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(l.pkg, ec)) fs::remove_all(e.path(), ec);
    put(l.pkg / "mine.txt", "the user's");
    put(l.pkg / "notes" / "todo.txt", "the user's list");
    put(l.outside / "secret.txt", "secret");
    put(l.pkg / "alpha" / "a.txt", "alpha");
    put(l.data / "files" / "1.lst", l.pkg.string() + "/alpha/a.txt\r\n");
    put(l.data / "installed.csv", "  1,2024, 1, 1, 1.0\r\n");
    put(l.data / "available.csv", "  1,2024, 1, 1, 1.0\r\n  2,2024, 1, 1, 1.0\r\n");
    put(l.data / "2.json", "{\"_id\": 2, \"name\": \"beta\"}");
    put(l.data / "backup" / "1" / "files" / "alpha" / "old.txt", "old alpha");
    put(l.data / "backup" / "1" / "list.lst", l.pkg.string() + "/alpha/old.txt\r\n");
    const auto downloads = config::get_downloads_directory();
    const auto staging = config::get_staging_directory();
    FUZZ_CHECK(downloads && staging, "the private folders can be made");
    l.archive = *downloads + "cvpm_beta00";
    write_zip(l.archive, {{"beta/b.txt", "beta"}, {"beta/sub/c.txt", "c"}});
    l.sha256 = config::sha256_of_file(l.archive.string()).value_or("");
    l.staging = *staging + "1-0";
    fs::create_directories(l.staging);
    put(l.staging / "entries.lst", "gamma/g.txt\n");
    put(l.pkg / "gamma" / "g.txt", "gamma");
    return l;
}

// Set while recovery runs: every deleting or moving call of the C library
// checks its path against what a plan may touch.
const layout* running = nullptr;

bool allowed(const std::string& raw) {
    if (!running) return true;
    fs::path p(raw);
    if (!p.is_absolute()) p = fs::current_path() / p;
    p = p.lexically_normal();
    const auto& home = fuzz_support::private_home();
    const fs::path tmp = fs::path(home.root) / "tmp";
    auto rel = p.lexically_relative(tmp);
    if (!rel.empty() && *rel.begin() != "..") return true;  // our own temporary files
    rel = p.lexically_relative(running->pkg);
    if (rel.empty() || *rel.begin() == ".." || rel == ".") return false;
    const std::string first = rel.begin()->string();
    if (first == "data") {
        return rel != fs::path("data/available.csv") && rel != fs::path("data/2.json");
    }
    return first == "alpha" || first == "beta" || first == "gamma" || first.starts_with(".cvpm-unzip-");
}

std::string at_path(int dirfd, const char* path) {
    if (!path) return {};
    if (dirfd == AT_FDCWD || path[0] == '/') return path;
    std::error_code ec;
    const auto dir = fs::read_symlink("/proc/self/fd/" + std::to_string(dirfd), ec);
    return ec ? std::string("/unknown/") + path : (dir / path).string();
}

template <class F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int remove(const char* path) {
    FUZZ_CHECK(allowed(path ? path : ""), "recovery removes only what a plan may touch");
    static const auto real = next_definition<int (*)(const char*)>("remove");
    return real(path);
}

extern "C" int unlink(const char* path) {
    FUZZ_CHECK(allowed(path ? path : ""), "recovery removes only what a plan may touch");
    static const auto real = next_definition<int (*)(const char*)>("unlink");
    return real(path);
}

extern "C" int rmdir(const char* path) {
    FUZZ_CHECK(allowed(path ? path : ""), "recovery removes only what a plan may touch");
    static const auto real = next_definition<int (*)(const char*)>("rmdir");
    return real(path);
}

extern "C" int unlinkat(int dirfd, const char* path, int flags) {
    FUZZ_CHECK(allowed(at_path(dirfd, path)), "recovery removes only what a plan may touch");
    static const auto real = next_definition<int (*)(int, const char*, int)>("unlinkat");
    return real(dirfd, path, flags);
}

extern "C" int rename(const char* from, const char* to) {
    FUZZ_CHECK(allowed(from ? from : "") && allowed(to ? to : ""), "recovery moves only what a plan may touch");
    static const auto real = next_definition<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

extern "C" int renameat(int fromfd, const char* from, int tofd, const char* to) {
    FUZZ_CHECK(allowed(at_path(fromfd, from)) && allowed(at_path(tofd, to)), "recovery moves only what a plan may touch");
    static const auto real = next_definition<int (*)(int, const char*, int, const char*)>("renameat");
    return real(fromfd, from, tofd, to);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const layout l = arrange();
    std::string text;
    for (std::size_t k = 0; k < size; ++k) {
        const char c = static_cast<char>(data[k]);
        const char next = k + 1 < size ? static_cast<char>(data[k + 1]) : '\0';
        if (c == '@' && (next == 'A' || next == 'H' || next == 'S')) {
            text += next == 'A' ? l.archive.string() : next == 'H' ? l.sha256 : l.staging.string();
            ++k;
        } else {
            text += c;
        }
    }
    put(l.data / "journal.json", text);
    const auto before = untouchable(l);

    // As every caller of recovery does: with the database lock held.
    const local_database::db_lock held;
    running = &l;
    journal::recover(held, {});
    running = nullptr;

    FUZZ_CHECK(untouchable(l) == before, "the user's files, the catalogue and files outside are unchanged");
    FUZZ_CHECK(fs::is_directory(l.pkg), "the package folder survives");
    return 0;
}
