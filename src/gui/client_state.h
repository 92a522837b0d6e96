#pragma once
// The shell's variables, shared by the main loop (main thread), the report
// callback (main thread) and the resize handler (window thread).
#include <atomic>
#include <string>
#include <vector>

#include "operations/report.h"

namespace gui::detail {

struct client_state {
    std::atomic<int> window{-1};
    std::atomic<int> screen{0};
    std::atomic<int> width{0};   // last known window size
    std::atomic<int> height{0};
    std::atomic<long> loop_entries{0};
    std::string selected_name;  // main thread only: the package actions 4, 5 and 8 act on
    // Main thread only, while the main loop runs an operation: its error
    // texts wait for the reason, which is known once the operation ends, and
    // its last status line is the closing one.
    bool holding_errors = false;
    std::vector<std::string> held_errors;
    std::string last_status_line;
    // The start-up refresh runs; Esc and Cancel (other threads) may stop it
    // through the token the client hands to its operations.
    std::atomic<bool> refresh_running{false};
    operations::cancel_token cancel;
    // Where the home list stood when it was left, to show it so again.
    struct list_view {
        std::string selected;  // package name, "" for none
        int top_row = 0;
    } home_view;
};

client_state& state();

}  // namespace gui::detail
