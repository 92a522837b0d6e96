#pragma once
// HTTP(S) GET transport. No curl type appears here: the handle owner is
// private to networking.cpp.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace networking {

// Initialises the transport once per process; further calls do nothing.
void init_network();

// Body of a 200 answer (the bytes before the first zero byte), or nothing.
// status, when given, receives the HTTP status code, 0 when no answer came.
std::optional<std::string> get_url(std::string_view url, int* status = nullptr);

struct download_progress {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> expected;  // when the server said
};
// Return false to cancel the download.
using progress_observer = std::function<bool(const download_progress&)>;

// Downloads a complete 200 answer into a new file "cvpm_XXXXXX" in $TMPDIR
// (default /tmp) and returns its path; the caller owns and deletes the file.
// On any failure no file is left behind and nothing is returned.
std::optional<std::string> get_url_to_tempfile(std::string_view url,
                                               const progress_observer& progress = {});

}  // namespace networking
