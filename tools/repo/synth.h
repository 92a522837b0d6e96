#pragma once
// Synthetic repositories for benchmarks: many packages with records shaped
// like real ones, one package whose dependency closure has a chosen size, and
// archives of chosen sizes.
//
// Ids and names:
//   1                      "closure-root"; its closure is exactly ids 2..K+1
//   2 .. K+1               "closure-dep-<n>", a tree with a few extra edges to
//                          leaves, so shared dependencies occur but the number
//                          of dependency paths stays linear in K
//   K+2 .. K+M+1           "large-<n>", archives of --large-size bytes
//   the rest               catalogue packages with small archives, random
//                          dependencies among themselves and a few conflicts
// The closure packages each ship F files totalling --file-size bytes plus a
// template with compiler flags. Archives are stored uncompressed, so their
// sizes on the wire are the sizes asked for. The same seed gives the same
// repository.
//
// The account bench@example.com with password "bench" is written to
// users.json; no archive is restricted.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace repo_tool {

struct synth_options {
    std::size_t packages = 1000;
    std::size_t closure = 10;
    std::size_t files = 10;
    std::uint64_t file_size = 100 * 1024;
    std::size_t large = 0;
    std::uint64_t large_size = 0;
    std::uint64_t seed = 1;
};

inline constexpr const char* synth_account_email = "bench@example.com";
inline constexpr const char* synth_account_password = "bench";

// False, with the reason in why, when the repository could not be written.
bool synth_repository(const std::filesystem::path& out, const synth_options& options,
                      std::string* why = nullptr);

}  // namespace repo_tool
