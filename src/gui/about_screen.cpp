// The about screen and the logo picture that it shares with the working
// screen.
#include "gui/buttons.h"
#include "gui/drawing_lock.h"
#include "gui/gui_status.h"
#include "gui/resource_files.h"
#include "gui/screens.h"
#include "toolkit/plotwell.h"

namespace screens {

void draw_about(bool redraw) {
    using plotwell::scaledpi;
    if (!redraw) buttons::create_back_button();
    const gui::scoped_painter painter;
    plotwell::settextstyle(1, 0, scaledpi(32));
    plotwell::outtextxy(scaledpi(40), 5, "Corvane Package Manager");
    plotwell::settextstyle(1, 0, scaledpi(16));
    plotwell::outtextxy(5, scaledpi(50), "A graphical client for installing packages");
    plotwell::outtextxy(5, scaledpi(50) + scaledpi(16), "for use with Corvane.");
    plotwell::outtextxy(5, gui_status::get_drawing_area_height() - 3 * scaledpi(16), version_line);
    display_logo(plotwell::getmaxx() / 2 - 113, plotwell::getmaxy() / 2 - 60);
}

void display_logo(int x, int y) {
    // The picture's own size, whatever the screen's density.
    plotwell::readimagefile(gui::resource_file("about.bmp"), x, y, x + 227, y + 120);
}

}  // namespace screens
