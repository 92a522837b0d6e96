#pragma once
// Prints operation reports on a terminal: titles and texts on standard output,
// status lines and errors on standard error, download progress as a bar on
// standard error when it is a terminal that takes escape sequences. Under -q
// status lines are held back; show_held_status() prints the last one (the
// closing line) when the operation failed.
#include <string>

#include "operations/report.h"

namespace cli {

class console_report {
public:
    explicit console_report(bool quiet_text = false);
    // The callback to hand to operations::perform.
    void operator()(operations::report_kind kind, const std::string& text);
    // Its progress observer: a bar on standard error when it is a terminal.
    void show_progress(const operations::progress_info& p);
    void show_held_status();

private:
    void clear_progress();

    bool quiet_text_;
    bool progress_on_tty_;
    bool progress_shown_ = false;
    std::string held_status_;
};

}  // namespace cli
