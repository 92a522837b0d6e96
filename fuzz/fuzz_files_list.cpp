// The installed-files list reader, and the removal that trusts it. The list
// is a text file in the user's folder, so its content is outside input: a
// damaged or planted list must never make a package removal delete anything
// outside the package folder, the client's own database, or what a link
// points to.
//
// "@" in the input stands for the package folder (without its final "/"), so
// the fuzzer can name real paths: "@/a.txt", "@/../../outside/secret.txt",
// "@/out/secret.txt" (through a link that leaves the package), "@/data/...".
// The same list goes through the dry-run listing and an upgrade's set-aside
// step (and its undoing) before the removal.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_home.h"
#include "packages/local_database.h"
#include "packages/local_database_files.h"
#include "operations/old_copy.h"
#include "operations/operations.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t package_id = 1;

using fuzz_support::get;
using fuzz_support::put;

struct layout {
    fs::path pkg, data, outside;
};

// Files a removal may delete (inside the package folder) are put back before
// every run; the ones it must never touch are checked after it.
void arrange(const layout& l) {
    std::error_code ec;
    put(l.pkg / "a.txt", "a");
    put(l.pkg / "sub" / "b.txt", "b");
    put(l.pkg / "sub" / "deeper" / "c.txt", "c");
    fs::remove(l.pkg / "out", ec);
    fs::create_directory_symlink(l.outside, l.pkg / "out", ec);
    fs::remove(l.pkg / "secret-link", ec);
    fs::create_symlink(l.outside / "secret.txt", l.pkg / "secret-link", ec);
    put(l.outside / "secret.txt", "secret");
    put(l.data / "installed.csv", "  1,2024, 1, 1, 1.0\r\n");
    put(l.data / "available.csv", "  1,2024, 1, 1, 1.0\r\n");
    put(l.data / "1.json", "{}");
}

void check_untouched(const layout& l) {
    FUZZ_CHECK(get(l.outside / "secret.txt") == "secret", "a file outside the package folder survives");
    FUZZ_CHECK(fs::is_directory(l.pkg), "the package folder survives");
    FUZZ_CHECK(get(l.data / "installed.csv") == "  1,2024, 1, 1, 1.0\r\n", "the registry survives");
    FUZZ_CHECK(get(l.data / "available.csv") == "  1,2024, 1, 1, 1.0\r\n", "the catalogue survives");
    FUZZ_CHECK(get(l.data / "1.json") == "{}", "a record file survives");
}

// While a removal runs, only paths inside the private home may be removed.
// Checked in every deleting call of the C library, so that a removal that
// escaped its own checks stops the fuzzer before it can touch the machine's
// files. (libFuzzer itself removes files of its corpus between runs.)
bool removal_running = false;

bool inside_private_home(const char* raw) {
    if (!removal_running) return true;
    if (!raw) return false;
    fs::path p(raw);
    if (!p.is_absolute()) p = fs::current_path() / p;
    const std::string normal = p.lexically_normal().string();
    const std::string& root = fuzz_support::private_home().root;
    return normal.size() > root.size() && normal.compare(0, root.size(), root) == 0 && normal[root.size()] == '/';
}

template <class F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int remove(const char* path) {
    FUZZ_CHECK(inside_private_home(path), "nothing outside the private home is removed");
    static const auto real = next_definition<int (*)(const char*)>("remove");
    return real(path);
}

extern "C" int unlink(const char* path) {
    FUZZ_CHECK(inside_private_home(path), "nothing outside the private home is removed");
    static const auto real = next_definition<int (*)(const char*)>("unlink");
    return real(path);
}

extern "C" int rename(const char* from, const char* to) {
    FUZZ_CHECK(inside_private_home(from) && inside_private_home(to), "nothing outside the private home is moved");
    static const auto real = next_definition<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

extern "C" int rmdir(const char* path) {
    FUZZ_CHECK(inside_private_home(path), "nothing outside the private home is removed");
    static const auto real = next_definition<int (*)(const char*)>("rmdir");
    return real(path);
}

extern "C" int unlinkat(int dirfd, const char* path, int flags) {
    FUZZ_CHECK(dirfd != AT_FDCWD || inside_private_home(path), "nothing outside the private home is removed");
    static const auto real = next_definition<int (*)(int, const char*, int)>("unlinkat");
    return real(dirfd, path, flags);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& home = fuzz_support::private_home();
    std::string pkg_dir = home.package_dir;
    pkg_dir.pop_back();
    const layout l{pkg_dir, pkg_dir + "/data", home.root + "/outside"};
    arrange(l);

    std::string list;
    for (std::size_t k = 0; k < size; ++k) {
        const char c = static_cast<char>(data[k]);
        if (c == '@') list += pkg_dir;
        else list += c;
    }
    const std::string list_path = config::get_installed_files_list(package_id);
    put(list_path, list);

    const auto listed = local_database::get_installed_files_for_package(package_id);
    for (const auto& line : listed) {
        FUZZ_CHECK(line.find('\n') == std::string::npos, "a listed path is one line");
        FUZZ_CHECK(line.empty() || (line.front() != ' ' && line.back() != ' '), "a listed path has no surrounding blanks");
    }
    (void)local_database::get_templates_for_package(package_info::bare_package{package_id});

    // The dry run names only entries inside the package folder.
    const auto planned = operations::plan_remove(package_info::package{package_info::bare_package{package_id}});
    for (const auto& p : planned) {
        const auto rel = fs::weakly_canonical(fs::path(p).parent_path()).lexically_relative(fs::weakly_canonical(l.pkg));
        FUZZ_CHECK(!rel.empty() && *rel.begin() != ".." && *rel.begin() != "data", "a planned path lies in the package folder");
    }

    // An upgrade's set-aside step and its undoing move only package files,
    // and put back exactly what they moved.
    removal_running = true;
    if (old_copy::set_aside(package_id, "data/backup/1")) old_copy::put_back(package_id, "data/backup/1");
    removal_running = false;
    check_untouched(l);
    put(list_path, list);

    removal_running = true;
    local_database::delete_installed_files_for_package(package_id);
    removal_running = false;
    check_untouched(l);
    // And the removal still does its job: a package file named plainly goes.
    for (const char* own : {"a.txt", "sub/b.txt", "sub/deeper/c.txt", "secret-link"})
        for (const auto& line : listed)
            if (line == pkg_dir + "/" + own)
                FUZZ_CHECK(!fs::exists(fs::symlink_status(l.pkg / own)), "a listed package file is removed");
    FUZZ_CHECK(!fs::exists(list_path), "the list itself is gone after the removal");
    return 0;
}
