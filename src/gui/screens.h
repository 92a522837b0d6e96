#pragma once
// The client's five screens (home, information, configuration, about and the
// working screen shown while an operation runs), the dissolve transition
// played between them, and the report handlers through which the list and
// information operations fill the home and information screens.
//
// Each screen procedure either draws the screen for the first time (creating
// its controls and fetching its content) or, with redraw, lays it out again
// for a new window size without creating controls; the resize handler
// redraws after clearing the window. Lengths pass through scaledpi; W is
// getmaxx() and H the drawing-area height above the status bar.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations/operations.h"
#include "operations/report.h"

namespace screens {

// Clears the module's state (a new run of the client).
void reset();

// ---- Home ---------------------------------------------------------------
// only_installed, when given, becomes the list's filter (kept otherwise).
void draw_home(std::optional<bool> only_installed = std::nullopt, bool redraw = false);
void handle_retrieve_packages_report(operations::report_kind kind, const std::string& text);
// Appends one row for a line of the list report: installed packages get a
// check mark, or an upwards arrow when the server has a newer release.
void insert_package_string(int list, std::string_view line);
// Draws the title, keeping it when given; without one, the kept title.
void draw_home_title(std::optional<std::string> title = std::nullopt);
// What Install does for the package of a home-list row, as the core decides
// it (decided when the list was filled); nothing for a row beyond the list.
std::optional<operations::install_action> install_action_of_row(int row);
// The home-list row of a package, -1 when the list has none.
int home_row_of(const std::string& name);

// ---- Information --------------------------------------------------------
// info_line is the home-list row of the package shown. A first drawing runs
// the information operation; a redraw (the resize handler, on the window
// thread) draws the title and text that operation reported, wrapped anew.
// Upgrade is offered when the core would upgrade the package.
void draw_info(std::optional<std::string> info_line = std::nullopt, bool redraw = false);
void handle_package_info_report(operations::report_kind kind, const std::string& text);
// Scroll handler of the information text (a callback thread).
void scroll_info(int position);
int wrapped_textheight(std::string_view line);
bool string_width_okay(std::string_view piece);

// ---- Configuration and about ---------------------------------------------
void draw_config(bool redraw = false);
// Stores changed account details and removes the configuration controls.
void close_config();
void draw_about(bool redraw = false);
// The picture about.bmp (see resource_files.h), 228 x 121 pixels at (x, y).
void display_logo(int x, int y);
// The about screen's line with the client's name and version.
inline constexpr const char* version_line = "Corvane Package Manager version 2.3";

// ---- Working screen ------------------------------------------------------
// Shows message (kept for redraws; "Thinking..." on a first drawing without
// one) in the largest design size up to 64 that fits, and the logo. A first
// drawing also forgets any download progress shown before.
void long_term_working(std::optional<std::string> message = std::nullopt, bool redraw = false);
// The filled part of the progress bar.
inline constexpr int progress_bar_colour = 0x43A02E;  // green
// Draws a download's progress below the logo: a bar and a line with the bytes
// and the percentage. Kept for redraws until the next working message.
void draw_progress(const operations::progress_info& progress);
// "Downloading NAME: 12.0 KB of 48.0 KB (25%)", or without the total and the
// percentage when the size is not known; "Installing NAME (3 of 5)" once the
// packages are extracted and put in place.
std::string progress_caption(const operations::progress_info& progress);
// The caption cut to fit `available` pixels as measured by width_of: the name
// is shortened with an ellipsis, the figures are kept.
std::string fit_progress_caption(const operations::progress_info& progress, int available,
                                 const std::function<int(std::string_view)>& width_of);
// Called with every progress caption as it is drawn (before fitting it to
// the window), on the thread that draws it; for observers such as tests.
void set_caption_listener(std::function<void(const std::string&)> listener);
// Forgets the download progress and draws the working screen without it
// (after a failed download, under its error box).
void clear_progress();
// The design size for the working message: from 64 down in steps of 2 until
// width_at(size) < available; the smallest positive size when none fits.
int working_font_size(int available, const std::function<int(int size)>& width_at);

// ---- Transition ----------------------------------------------------------
// Dissolves the drawing area (the whole height with full) to white in a
// random order of 120 x 64 cells and leaves it clear.
void transition(bool full = false);
// A random order of 1 ... n: two passes of swaps with random partners.
std::vector<int> scramble_indices(int n);

}  // namespace screens
