#pragma once
// Prints operation reports on a terminal: titles and texts on standard output,
// status lines and errors on standard error, download progress as a bar on
// standard error when it is a terminal.
#include <string>

#include "operations/report.h"

namespace cli {

class console_report {
public:
    explicit console_report(bool quiet_text = false);
    // The callback to hand to operations::perform.
    void operator()(int kind, const std::string& text);
    // Its progress observer: a bar on standard error when it is a terminal.
    void show_progress(const operations::progress_info& p);

private:
    void clear_progress();

    bool quiet_text_;
    bool progress_on_tty_;
    bool progress_shown_ = false;
};

}  // namespace cli
