#include "gui/buttons.h"
#include "gui/client.h"
#include "gui/client_state.h"
#include "gui/drawing_lock.h"
#include "gui/gui_status.h"
#include "gui/screens.h"
#include "toolkit/plotwell.h"

namespace gui {
namespace {

constexpr int white = 0xFFFFFF;

// Clears a strip that a larger window newly shows.
void clear_strip(int left, int top, int right, int bottom) {
    plotwell::setviewport(left, top, right, bottom, 1);
    plotwell::clearviewport();
    plotwell::resetviewport();
}

}  // namespace

void handle_resize() {
    scoped_painter guard;
    if (!guard.held()) return;
    auto& s = detail::state();
    const int maxx = plotwell::getmaxx();
    const int maxy = plotwell::getmaxy();
    plotwell::resetviewport();
    plotwell::setbkcolor(white);
    plotwell::clearviewport();
    if (maxx > s.width) clear_strip(s.width - 1, 0, maxx, maxy);
    if (maxy > s.height) clear_strip(0, s.height - 1, maxx, maxy);
    s.width = maxx + 1;
    s.height = maxy + 1;
    switch (s.screen) {
    case home_screen: screens::draw_home(std::nullopt, true); break;
    case about_screen: screens::draw_about(true); break;
    case config_screen: screens::draw_config(true); break;
    // From the text it has: no operation runs on this thread.
    case info_screen: screens::draw_info(std::nullopt, true); break;
    case working_screen:
        screens::long_term_working(std::nullopt, true);
        buttons::move_cancel_button();
        break;
    default: break;  // nothing shown yet, or a change of screen under way
    }
    gui_status::draw_status();
}

}  // namespace gui
