#pragma once
// The graphical client's shell: start-up, the main loop that turns button
// presses into screens and operations, the report callback of those
// operations, and the resize handler.
//
// Threads: run_client() runs start-up, the main loop, every operation and the
// screens' drawing on the calling thread (the program's main thread).
// Button callbacks run on the toolkit's short-lived callback threads and only
// store an action code and wake the loop; the resize handler runs on the
// toolkit's window thread and redraws under the client's drawing lock.
#include <string>

#include "operations/report.h"

namespace gui {

// Which screen is shown.
enum screen_state : int {
    no_screen = 0,  // before the first working screen
    home_screen = 1,
    about_screen = 2,
    config_screen = 3,
    info_screen = 4,
    working_screen = 5,
    changing_screen = 6,  // a teardown or a transition is under way
};

// Opens the window, refreshes the catalogue (and builds the flags database
// when there is none), shows the home screen and runs the main loop until the
// Exit button is pressed. Returns the program's exit status: 0, or 1 when no
// window could be opened (without a display it says so on standard error).
// The window stays open; closing its frame ends the process at once. Esc or
// the working screen's Cancel ends the start-up refresh early.
int run_client();

// For the start-up benchmark: the first filled list writes one line with the
// wall-clock time in milliseconds to standard error, so that the start-up to
// a full list can be timed from outside. main() sets it, before run_client.
void set_fill_stamp(bool on);

// The report callback of the main loop's operations: information and errors
// in message boxes, status lines in the status bar, download progress on the
// working screen. While the main loop runs an operation, error boxes wait
// until it has ended, so that they can say why it failed.
void busy_report(operations::report_kind kind, const std::string& text);
void busy_progress(const operations::progress_info& progress);
// Redraws the current screen and the status bar after a change of size.
void handle_resize();

// For observers (tests): the screen shown, and how many times the main loop
// has gone to sleep waiting for a button.
int current_screen();
long loop_entries();

}  // namespace gui
