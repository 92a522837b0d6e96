/*
 * Scoped helpers that keep tests isolated: a temporary directory that removes itself, and
 * environment variables restored when their scope ends. temp_home combines them, redirecting the
 * XDG folders, TMPDIR and the system trust folder into one such directory. The file also provides
 * whole-file read and write helpers.
 */
#include "testing/temp_env.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

static fs::path make_unique_dir() {
    // The build's test home (TMPDIR set by CTest) or /tmp: never the user's folders.
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cvpm_test_XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return fs::path(buf.data());
}

scoped_temp_dir::scoped_temp_dir() : path_(make_unique_dir()) {}

scoped_temp_dir::~scoped_temp_dir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    fs::remove_all(path_, ec);
}

scoped_env::scoped_env(const std::string& name, const std::optional<std::string>& value)
    : name_(name) {
    // An unset variable leaves old_ empty, so the destructor unsets it again instead of restoring
    // a value.
    if (const char* v = std::getenv(name.c_str())) old_ = v;
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
}

scoped_env::~scoped_env() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
}

static std::string make_subdir(const fs::path& root, const char* name) {
    fs::create_directories(root / name);
    return (root / name).string();
}

// Members initialise in declaration order: dir_ is made under the old TMPDIR before tmpdir_
// redirects it. The trust folder path is exported but not created.
temp_home::temp_home()
    : config_("XDG_CONFIG_HOME", make_subdir(dir_.path(), "config")),
      data_("XDG_DATA_HOME", make_subdir(dir_.path(), "data")),
      tmpdir_("TMPDIR", make_subdir(dir_.path(), "tmp")),
      system_trust_("CVPM_TEST_SYSTEM_TRUST_DIR", (dir_.path() / "system-trusted.d").string()) {}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened yields an empty string, not an error.
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> with_fault_preload(std::vector<std::string> env) {
    env.push_back(std::string("LD_PRELOAD=") + CVPM_FAULT_PRELOAD);
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Any existing ASAN_OPTIONS are kept, and the option is appended after a colon.
    env.push_back("ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    return env;
}

}  // namespace testing_support
