#pragma once
// The status bar: one line of text across the bottom of the window, below
// every screen. It keeps the text it shows so that a resize can draw it again.
// A text too long for the bar is shortened in its middle, so that its start
// and its end both show; the whole text is then the bar's tooltip, and a click
// on the bar shows it in a message box.
#include <functional>
#include <string>
#include <string_view>

namespace gui_status {

// The bar keeps at most this many characters.
inline constexpr std::size_t status_width = 256;

// Redraws the bar from the text it keeps.
void draw_status();
// Keeps text (cut to status_width characters) and redraws the bar. When the
// bar is too narrow, the part from detail_from on (a reason after a sentence
// that must stay whole, say) gives way in its middle; by default any part may.
void draw_status(std::string_view text, std::size_t detail_from = 0);

// Height of the bar; the screens draw above it.
int get_status_bar_height();
// getmaxy() - bar height - 1: the height left to the screens.
int get_drawing_area_height();

// Makes the bar's area for its tooltip and clicks; once per window, after
// the window has opened (the main thread, no drawing lock held).
void create_status_area();
// The area's control id, -1 before create_status_area.
int status_area();

// The text the bar shows now, without trailing blanks.
std::string last_status();
// The text as drawn: shortened when the bar is too narrow.
std::string shown_status();
// Empties the bar's text and forgets its area (a new run of the client).
void reset();

// text shortened to fit `available` pixels as measured by width_of: an
// ellipsis (U+2026) replaces characters from the middle of text[keep_from...],
// as many as it takes, cut between characters. When that would leave fewer
// than 12 characters of text[keep_from...], the middle of the whole text
// gives way instead.
std::string elide_middle(std::string_view text, std::size_t keep_from, int available,
                         const std::function<int(std::string_view)>& width_of);

// Called with every text that the bar is given, on the thread that gives it;
// for observers such as tests. Empty to stop.
void set_status_listener(std::function<void(const std::string&)> listener);

}  // namespace gui_status
