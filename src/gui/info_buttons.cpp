// The information screen's buttons, in one row along the bottom of the
// drawing area with 10-pixel gaps: Install or Remove, License, Homepage and,
// when the server has a newer release, Upgrade.
#include "gui/button_metrics.h"
#include "gui/buttons.h"
#include "gui/gui_status.h"
#include "toolkit/plotwell.h"

namespace buttons {
namespace {

using namespace metrics;

int row_y() { return gui_status::get_drawing_area_height() - h() - 5; }
int column_x(int n) { return 5 + n * (w() + 10); }

}  // namespace

void create_info_buttons(bool installed, bool upgradable) {
    control_font();
    const int y = row_y();
    info_install_button = installed
        ? plotwell::createbutton(column_x(0), y, w(), h(), "Remove", remove_clicked)
        : plotwell::createbutton(column_x(0), y, w(), h(), "Install", install_clicked);
    // There is no licence text to show yet; the button only marks the place.
    info_license_button = plotwell::createbutton(column_x(1), y, w(), h(), "License", more_clicked);
    plotwell::enablebutton(info_license_button, false);
    info_home_button = plotwell::createbutton(column_x(2), y, w(), h(), "Homepage", pkghome_clicked);
    info_upgrade_button = upgradable
        ? plotwell::createbutton(column_x(3), y, w(), h(), "Upgrade", install_clicked)
        : -1;
}

void move_info_buttons() {
    control_font();
    const int y = row_y();
    plotwell::setbuttonposition(info_install_button, column_x(0), y, w(), h());
    plotwell::setbuttonposition(info_license_button, column_x(1), y, w(), h());
    plotwell::setbuttonposition(info_home_button, column_x(2), y, w(), h());
    if (info_upgrade_button >= 0)
        plotwell::setbuttonposition(info_upgrade_button, column_x(3), y, w(), h());
}

void destroy_info_buttons() {
    plotwell::removebutton(info_install_button);
    plotwell::removebutton(info_license_button);
    plotwell::removebutton(info_home_button);
    info_install_button = -1;
    info_license_button = -1;
    if (info_upgrade_button >= 0) {
        plotwell::removebutton(info_upgrade_button);
        info_upgrade_button = -1;
    }
}

}  // namespace buttons
