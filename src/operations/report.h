#pragma once
// How operations talk to the user: every title, text, status line and error
// goes through a report callback, so the same operations serve the graphical
// client, its screens and the command line.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace operations {

enum report_kind : int {
    title = 1,        // heading of a report (list heading, a package's name)
    information = 2,  // body of a report
    status = 3,       // one progress or outcome line
    error = 4,
};

using report_fn = std::function<void(int kind, const std::string& text)>;

// What an installation is doing while it reports progress.
enum class progress_phase {
    downloading,  // received/expected count the bytes of every archive together
    installing,   // package number `position` of `count` is being put in place
};

// Progress, as a value: front ends draw it as they like.
struct progress_info {
    std::string message;  // "Downloading NAME" or "Installing NAME"
    std::uint64_t received = 0;
    std::optional<std::uint64_t> expected;
    progress_phase phase = progress_phase::downloading;
    std::string package;        // installing: the package's name
    std::size_t position = 0;   // installing: 1 ... count, in installation order
    std::size_t count = 0;
};
using progress_fn = std::function<void(const progress_info&)>;

// Sends progress to the observer of the operation running on this thread (the
// one given to perform), if it has one.
void report_progress(const progress_info& p);

// Makes observer the running operation's progress observer for the life of
// the scope. perform() sets it; nothing else needs to.
class scoped_progress_observer {
public:
    explicit scoped_progress_observer(progress_fn observer);
    ~scoped_progress_observer();
    scoped_progress_observer(const scoped_progress_observer&) = delete;
    scoped_progress_observer& operator=(const scoped_progress_observer&) = delete;

private:
    progress_fn previous_;
};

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

// What the failure was, as values kept with its reason, so that a front end
// can add what to do without reading the sentence.
struct failure_cause {
    // An exchange with the server failed: no answer, an answer other than
    // 200, or one that broke off; not a failure of this machine.
    bool transfer = false;
    int http_status = 0;  // the server's status when it answered other than 200
    std::string package;  // whose archive it was, when it was one
};
// note_failure_reason(why), with its cause.
void note_failure(const std::string& why, const failure_cause& cause);
// The cause that came with last_failure_reason(); empty when none did.
failure_cause last_failure_cause();

}  // namespace operations
