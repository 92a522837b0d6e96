#pragma once
// The status bar: one line of text across the bottom of the window, below
// every screen. It keeps the text it shows so that a resize can draw it again.
#include <functional>
#include <string>
#include <string_view>

namespace gui_status {

// The bar keeps at most this many characters.
inline constexpr std::size_t status_width = 256;

// Redraws the bar from the text it keeps.
void draw_status();
// Keeps text (cut to status_width characters) and redraws the bar.
void draw_status(std::string_view text);

// Height of the bar; the screens draw above it.
int get_status_bar_height();
// getmaxy() - bar height - 1: the height left to the screens.
int get_drawing_area_height();

// The text the bar shows now, without trailing blanks.
std::string last_status();
// Empties the bar's text (a new run of the client).
void reset();

// Called with every text that the bar is given, on the thread that gives it;
// for observers such as tests. Empty to stop.
void set_status_listener(std::function<void(const std::string&)> listener);

}  // namespace gui_status
