#pragma once
// Prints operation reports on a terminal: titles and texts on standard output,
// status lines and errors on standard error, download progress as a bar on
// standard error when it is a terminal.
#include <string>

namespace cli {

class console_report {
public:
    explicit console_report(bool quiet_text = false);
    // The callback to hand to operations::perform.
    void operator()(int kind, const std::string& text);
    // The operation's closing line, to decide the exit status.
    const std::string& last_status() const { return last_status_; }

private:
    void clear_progress();

    bool quiet_text_;
    bool progress_on_tty_;
    bool progress_shown_ = false;
    std::string last_status_;
};

}  // namespace cli
