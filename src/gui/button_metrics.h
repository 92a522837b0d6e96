#pragma once
// Sizes shared by the control layouts, for a 96 dpi screen.
#include "toolkit/plotwell.h"

namespace buttons::metrics {

inline int w() { return plotwell::scaledpi(100); }  // button width
inline int h() { return plotwell::scaledpi(24); }   // button height
inline int g() { return plotwell::scaledpi(5); }    // gap between stacked buttons

// The smallest window at which no two controls of any screen meet and every
// one lies inside the window. Width: the information screen's row of four
// buttons (10 pixels apart, 5 from each edge); the configuration boxes need
// less. Height: the home screen's top group of three buttons above its bottom
// group of four, a gap apart, 5 pixels from each edge of the drawing area,
// plus the status bar and its line.
inline int minimum_window_width() { return 4 * w() + 3 * 10 + 2 * 5; }
inline int minimum_window_height() {
    return (5 + 3 * h() + 2 * g()) + g() + (4 * h() + 3 * g() + 5) + plotwell::scaledpi(20) + 1;
}

// Controls take the font current at their creation.
inline void control_font() { plotwell::settextstyle(1, 0, plotwell::scaledpi(16)); }

}  // namespace buttons::metrics
