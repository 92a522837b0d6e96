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
#include <vector>

namespace networking {

// Loads and starts the transport (libcurl) now; false, and why, when it
// cannot be loaded. Requests load it themselves the first time one is made,
// so that a command that never goes online never loads it: this is for a
// caller that wants the cost paid, or the failure known, up front. Further
// calls give the first call's answer.
bool init_network(std::string* why = nullptr);

struct download_progress {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> expected;  // when the server said
};
// Return false to cancel the download. Also asked, about once a second,
// while a connection opens or a server sends nothing.
using progress_observer = std::function<bool(const download_progress&)>;

// Body of a 200 answer (the bytes before the first zero byte), or nothing.
// status, when given, receives the HTTP status code, 0 when no answer came.
std::optional<std::string> get_url(std::string_view url, int* status = nullptr,
                                   const progress_observer& progress = {});

// What names one version of a body, as the server sent it with the body:
// its ETag and Last-Modified headers, "" where it sent none. Values that
// could not be sent back as they are (control characters, more than 256
// characters) are dropped when read.
struct body_validators {
    std::string etag;
    std::string last_modified;
    bool empty() const { return etag.empty() && last_modified.empty(); }
    bool operator==(const body_validators&) const = default;
};

// What a failure was, as values, for a caller that adds what to do: a front
// end must not read it back from the sentence.
struct failure_facts {
    // The HTTP status of an answer other than 200; 0 when none came.
    int http_status = 0;
    // This machine failed (a file that could not be created or written), not
    // the exchange with the server.
    bool local = false;
};

struct conditional_text {
    // The body of a 200 answer, exactly as get_url gives it.
    std::optional<std::string> body;
    // The server answered 304 Not Modified to validators that were sent: the
    // copy they name is current, and no body came.
    bool unchanged = false;
    // Of the body that came, or of the copy that is still current.
    body_validators validators;
    int status = 0;  // as get_url's
    // When it did not work: why, and what the failure was.
    std::string error;
    failure_facts facts;
    // It worked: a body came, or the copy is current.
    explicit operator bool() const { return body.has_value() || unchanged; }
};
// get_url, asking for the body only when it differs from the copy that known
// names (If-None-Match, If-Modified-Since); with empty validators the request
// is get_url's. A server that ignores the question answers 200 as usual.
conditional_text get_url_if_changed(std::string_view url, const body_validators& known,
                                    const progress_observer& progress = {});

// Downloads a complete 200 answer into a new file "cvpm_XXXXXX" in $TMPDIR
// (default /tmp) and returns its path; the caller owns and deletes the file.
// On any failure no file is left behind and nothing is returned.
std::optional<std::string> get_url_to_tempfile(std::string_view url,
                                               const progress_observer& progress = {});

// Why the last transfer of this process failed (see transfer.h); empty after
// one that succeeded.
std::string last_transfer_error();

// The facts of the last transfer of this process, beside last_transfer_error().
failure_facts last_transfer_facts();

// A download kept where the caller asked, with the SHA-256 of its bytes
// (computed as they arrived).
struct downloaded_file {
    std::string path;
    std::string sha256;
};

// Several downloads side by side, for an installation that needs a whole
// closure of archives.
struct download_request {
    std::string url;
    std::string folder;  // must exist and end in "/"
};
struct download_outcome {
    std::optional<downloaded_file> file;  // nothing when it failed or was stopped
    std::string error;                    // why it failed; empty when stopped
    failure_facts facts;                  // what the failure was
};
// The sum over every transfer: the bytes received, and the sizes that the
// answers have announced so far (it grows as answers arrive).
struct combined_progress {
    std::uint64_t received = 0;
    std::uint64_t expected = 0;
    std::size_t latest = 0;  // index of the transfer that started last
    bool operator==(const combined_progress&) const = default;
};
// Downloads every request, at most max_parallel at a time, started in order.
// done(index, outcome) is called on this thread as each one ends, in the
// order they end; progress as bytes arrive. When either answers false, the
// rest are abandoned (their files removed) and the call returns.
void download_many(const std::vector<download_request>& requests, std::size_t max_parallel,
                   const std::function<bool(const combined_progress&)>& progress,
                   const std::function<bool(std::size_t, download_outcome)>& done);

}  // namespace networking
