#pragma once
// Test support: a temporary folder that removes itself, and a scope that points
// the per-user folders (XDG_CONFIG_HOME, XDG_DATA_HOME, TMPDIR) into it, so no
// test ever reads or writes the real user's settings or packages.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class scoped_temp_dir {
public:
    scoped_temp_dir();
    ~scoped_temp_dir();
    scoped_temp_dir(const scoped_temp_dir&) = delete;
    scoped_temp_dir& operator=(const scoped_temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the life of the scope, then restores it.
class scoped_env {
public:
    scoped_env(const std::string& name, const std::optional<std::string>& value);
    ~scoped_env();
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh home: config/, data/ and tmp/ below a temporary folder, with the
// XDG variables and TMPDIR pointing there.
class temp_home {
public:
    temp_home();
    std::filesystem::path root() const { return dir_.path(); }
    std::filesystem::path config_home() const { return dir_.path() / "config"; }
    std::filesystem::path data_home() const { return dir_.path() / "data"; }
    std::filesystem::path tmp() const { return dir_.path() / "tmp"; }
    // The default package directory under this home.
    std::filesystem::path package_dir() const { return data_home() / "cvpm"; }
    std::filesystem::path settings_file() const {
        return config_home() / "Brennick" / "Corvane" / "Addons.json";
    }
    // The folder of keys that the programs this test starts take for the
    // system's (CVPM_TEST_SYSTEM_TRUST_DIR); not made until a test makes it.
    std::filesystem::path system_trust_dir() const { return dir_.path() / "system-trusted.d"; }
    std::filesystem::path user_trust_dir() const { return config_home() / "Brennick" / "Corvane" / "trusted.d"; }

private:
    scoped_temp_dir dir_;
    scoped_env config_, data_, tmpdir_, system_trust_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// env ("NAME=value" entries for a cvpm run) with the fault library of
// testing/fault_preload.cpp preloaded. Under the sanitizers their runtime
// checks that it comes first; a preloaded library cannot, and is harmless
// there, so the check is turned off for that run.
std::vector<std::string> with_fault_preload(std::vector<std::string> env);

}  // namespace testing_support
