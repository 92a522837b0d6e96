#pragma once
// HTTP(S) GET transport. No curl type appears here: the handle owner is
// private to this folder (curl_handle.h).
//
// Certificates are always verified; CURL_CA_BUNDLE (else SSL_CERT_FILE) may
// name a CA bundle to trust besides the system's certificate folder.
// Redirects are followed, but never from https to http. A connection must open
// within 30 s, a transfer that stays below 1 byte/s for 60 s is abandoned, and
// answers have a size cap (transfer_limits.h).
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

// Why the last transfer of this process failed (see transfer.h); empty after
// one that succeeded.
std::string last_transfer_error();

// A download kept where the caller asked, with the SHA-256 of its bytes
// (computed as they arrived), flushed to disk.
struct downloaded_file {
    std::string path;
    std::string sha256;
};
// Downloads a complete 200 answer into a new file "cvpm_XXXXXX" in folder
// (which must exist and end in "/"). On any failure no file is left behind.
std::optional<downloaded_file> download_to_folder(std::string_view url, const std::string& folder,
                                                  const progress_observer& progress = {});

}  // namespace networking
