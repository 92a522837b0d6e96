#pragma once
// How operations talk to the user: every title, text, status line and error
// goes through a report callback, so the same operations serve the graphical
// client, its screens and the command line.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace operations {

enum report_kind : int {
    title = 1,        // heading of a report (list heading, a package's name)
    information = 2,  // body of a report
    status = 3,       // one progress or outcome line
    error = 4,
    // Download progress: "Downloading NAME", then the bytes received and the
    // bytes expected (-1 when unknown), one per line. Callers that do not
    // know the kind ignore it.
    progress = 5,
};

using report_fn = std::function<void(int kind, const std::string& text)>;

struct progress_info {
    std::string message;  // "Downloading NAME"
    std::uint64_t received = 0;
    std::optional<std::uint64_t> expected;
};

std::string progress_text(const progress_info& p);
std::optional<progress_info> parse_progress_text(std::string_view text);

// Asks a running operation to stop at its next safe point (a download is
// abandoned and its temporary file removed). Safe to call from a signal
// handler. Cleared when the next operation starts.
void request_cancel();
bool cancel_requested();
void clear_cancel();

// Why the last operation failed, in a few words that name the thing at fault
// (the refused archive entry, the clashing path and its package, the transport
// error): the front ends show it after the closing line. The first reason
// noted during an operation is kept, because it is the cause and what follows
// is consequence. Cleared when the next operation starts.
void note_failure_reason(const std::string& why);
std::string last_failure_reason();
void clear_failure_reason();

}  // namespace operations
