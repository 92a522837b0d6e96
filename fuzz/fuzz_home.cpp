/*
 * Builds one temporary home folder per process for fuzz targets, points HOME, the XDG folders and
 * TMPDIR into it, loads the client settings from there and registers the folder's removal at exit;
 * put and get write and read whole files in binary.
 */
#include "fuzz/fuzz_home.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "config/config.h"

namespace fuzz_support {

namespace {

fuzz_home make_home() {
    char tmpl[] = "/tmp/cvpm-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        std::abort();
    }
    fuzz_home home;
    home.root = tmpl;
    for (const char* sub : {"config", "data", "tmp"}) std::filesystem::create_directories(home.root + "/" + sub);
    ::setenv("HOME", home.root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.root + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.root + "/data").c_str(), 1);
    ::setenv("TMPDIR", (home.root + "/tmp").c_str(), 1);
    // The environment is set first so that the settings, and the base directory read next, resolve
    // inside the private home.
    config::load_config();
    home.package_dir = config::get_base_directory();
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(private_home().root, ec);
    });
    return home;
}

}  // namespace

const fuzz_home& private_home() {
    // Never destroyed: the exit handler that removes the folder runs after
    // the destructors of function-local statics.
    static const fuzz_home* home = new fuzz_home(make_home());
    return *home;
}

void put(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string get(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace fuzz_support
