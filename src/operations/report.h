#pragma once
// How operations talk to the user: every title, text, status line and error
// goes through a report callback, so the same operations serve the graphical
// client, its screens and the command line.
#include <atomic>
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

using report_fn = std::function<void(report_kind kind, const std::string& text)>;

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

// The front end's way to ask an operation to stop at its next safe point (a
// download is abandoned and its temporary file removed). The front end owns
// it and hands it to perform(); request() is safe to call from a signal
// handler or another thread. Nothing clears it but its owner.
class cancel_token {
public:
    void request() noexcept { requested_.store(true); }
    bool requested() const noexcept { return requested_.load(); }
    void reset() noexcept { requested_.store(false); }

private:
    std::atomic<bool> requested_{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "a cancel token is set from a signal handler");
};

// What the failure was, as values kept with its reason, so that a front end
// can add what to do without reading the sentence.
struct failure_cause {
    // An exchange with the server failed: no answer, an answer other than
    // 200, or one that broke off; not a failure of this machine.
    bool transfer = false;
    int http_status = 0;  // the server's status when it answered other than 200
    std::string package;  // whose archive it was, when it was one
};

// What one operation carries while it runs on the thread that called
// perform(): its progress observer, its front end's cancel token and why it
// failed. perform() opens one for the length of the call; the code below it
// reaches it through the functions that follow, never after the call, and an
// operation running on another thread has its own.
class operation_scope {
public:
    operation_scope(progress_fn progress, const cancel_token* cancel);
    ~operation_scope();
    operation_scope(const operation_scope&) = delete;
    operation_scope& operator=(const operation_scope&) = delete;

    // The first reason noted, or empty, and the cause noted with it.
    const std::string& reason() const { return reason_; }
    const failure_cause& cause() const { return cause_; }
    bool cancel_requested() const { return cancel_ && cancel_->requested(); }

private:
    friend void report_progress(const progress_info&);
    friend bool owe_flush();
    friend bool take_owed_flush();
    friend void note_failure(const std::string&, const failure_cause&);
    friend std::function<bool()> cancel_check();
    progress_fn progress_;
    const cancel_token* cancel_;
    std::string reason_;
    failure_cause cause_;
    bool flush_owed_ = false;
    operation_scope* outer_;
};

// Sends progress to the observer of the operation running on this thread, if
// it has one.
void report_progress(const progress_info& p);

// Notes why the running operation fails, in a few words that name the thing
// at fault (the refused archive entry, the clashing path and its package, the
// transport error): the front ends show it after the closing line. The first
// reason noted is kept, because it is the cause and what follows is
// consequence. Only the operation's own thread notes reasons.
void note_failure_reason(const std::string& why);
// The same, with what the failure was.
void note_failure(const std::string& why, const failure_cause& cause);

// A step of the running operation leaves writes unflushed that its journal
// entry must outlive: the flags rebuild that ends the operation flushes the
// file system, changed or not, before it lets the journal go. False when no
// operation runs on this thread: the caller then flushes itself.
bool owe_flush();
// Whether a step owes a flush, which the caller now takes on.
bool take_owed_flush();

// Whether the front end asked the operation running on this thread to stop.
bool cancel_requested();
// The same question for another thread of the operation (a download thread):
// a check bound to the running operation's token.
std::function<bool()> cancel_check();

}  // namespace operations
