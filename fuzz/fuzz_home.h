#pragma once
// A private home for the targets that need the client's folders: a fresh
// folder under /tmp with the XDG folders and TMPDIR inside it, the settings
// loaded from there, and the folder removed when the fuzzer exits normally.
#include <filesystem>
#include <string>

namespace fuzz_support {

struct fuzz_home {
    std::string root;          // ends without "/"
    std::string package_dir;   // ends with "/"
};

// Made once per process; later calls return the same home.
const fuzz_home& private_home();

// Writes content to p (its folders made); what p holds ("" when it cannot be read).
void put(const std::filesystem::path& p, const std::string& content);
std::string get(const std::filesystem::path& p);

}  // namespace fuzz_support
