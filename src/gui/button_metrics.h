#pragma once
// Sizes shared by the control layouts, for a 96 dpi screen.
#include "toolkit/plotwell.h"

namespace buttons::metrics {

inline int w() { return plotwell::scaledpi(100); }  // button width
inline int h() { return plotwell::scaledpi(24); }   // button height
inline int g() { return plotwell::scaledpi(5); }    // gap between stacked buttons

// Controls take the font current at their creation.
inline void control_font() { plotwell::settextstyle(1, 0, plotwell::scaledpi(16)); }

}  // namespace buttons::metrics
