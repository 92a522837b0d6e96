// The home screen's list and buttons: "Install"/"Upgrade", "Remove" and
// "More Info" at the top left, "Open Folder", "Config", "About" and "Exit"
// stacked up from the bottom left, the package list filling the rest.
#include <string>

#include "gui/button_metrics.h"
#include "gui/buttons.h"
#include "gui/gui_status.h"
#include "gui/screens.h"
#include "operations/operations.h"
#include "toolkit/plotwell.h"

namespace buttons {
namespace {

using namespace metrics;

// Rows are read back at most this long, like the names they carry.
constexpr std::size_t row_capacity = 128;

// y of the n-th button of the bottom group, counted upwards from "Exit".
int bottom_group_y(int n) {
    const int H = gui_status::get_drawing_area_height();
    return H - 5 - h() - n * (h() + g());
}

void place_list_box(bool create) {
    const int W = plotwell::getmaxx();
    const int H = gui_status::get_drawing_area_height();
    const int left = w() + 10, top = plotwell::scaledpi(32);
    const int width = W - w() - 20, height = H - plotwell::scaledpi(37);
    if (create) {
        list_box = plotwell::createlistbox(left, top, width, height, list_box_changed);
        // Typing a name's first letters finds it, past the mark or blanks
        // that begin each row.
        plotwell::setlistboxtypeahead(list_box, [](std::string_view row) {
            std::string name(row);
            package_name_from_infoline(name);
            return name;
        });
    } else plotwell::setlistboxposition(list_box, left, top, width, height);
    plotwell::rectangle(w() + 9, plotwell::scaledpi(32) - 1, W - 9, H - plotwell::scaledpi(5) + 1);
}

}  // namespace

void create_buttons() {
    control_font();
    exit_button = plotwell::createbutton(5, bottom_group_y(0), w(), h(), "Exit", exit_clicked);
    about_button = plotwell::createbutton(5, bottom_group_y(1), w(), h(), "About", about_clicked);
    config_button = plotwell::createbutton(5, bottom_group_y(2), w(), h(), "Config", config_clicked);
    folder_button =
        plotwell::createbutton(5, bottom_group_y(3), w(), h(), "Open Folder", folder_clicked);
    control_font();
    place_list_box(true);
    install_button = plotwell::createbutton(5, 5, w(), h(), "Install", install_clicked);
    remove_button = plotwell::createbutton(5, 5 + (h() + g()), w(), h(), "Remove", remove_clicked);
    more_button = plotwell::createbutton(5, 5 + 2 * (h() + g()), w(), h(), "More Info", more_clicked);
}

void move_buttons() {
    plotwell::setbuttonposition(exit_button, 5, bottom_group_y(0), w(), h());
    plotwell::setbuttonposition(about_button, 5, bottom_group_y(1), w(), h());
    plotwell::setbuttonposition(config_button, 5, bottom_group_y(2), w(), h());
    plotwell::setbuttonposition(folder_button, 5, bottom_group_y(3), w(), h());
    place_list_box(false);
}

void destroy_buttons() {
    for (int id : {exit_button.load(), about_button.load(), config_button.load(), folder_button.load(),
                   install_button.load(), remove_button.load(), more_button.load()})
        plotwell::removebutton(id);
    plotwell::removelistbox(list_box);
}

void list_box_changed() {
    const int sel = plotwell::getlistboxselection(list_box);
    if (sel < 0) {
        for (int id : {install_button.load(), remove_button.load(), more_button.load()})
            plotwell::enablebutton(id, false);
        return;
    }
    plotwell::enablebutton(more_button, true);
    std::string row;
    plotwell::getlistboxtext(list_box, sel, row, row_capacity);
    // Installed rows, and only they, start with a mark whose first byte is 0xE2.
    const bool installed = !row.empty() && static_cast<unsigned char>(row[0]) == 0xE2;
    plotwell::enablebutton(remove_button, installed);
    // What a click would do is the core's decision, made when the list was
    // filled; the row's text only shows the versions. Until it is made, the
    // button waits (the list's filling calls this again).
    using operations::install_action;
    switch (screens::install_action_of_row(sel).value_or(install_action::nothing_to_do)) {
    case install_action::upgrade:
        plotwell::setbuttontext(install_button, "Upgrade");
        plotwell::enablebutton(install_button, true);
        break;
    case install_action::install:
    case install_action::reinstall:  // an installed package missing part of what it needs
        plotwell::setbuttontext(install_button, "Install");
        plotwell::enablebutton(install_button, true);
        break;
    case install_action::nothing_to_do:
        // Installed and current: the caption stays whatever it was.
        plotwell::enablebutton(install_button, false);
        break;
    }
}

std::string get_selected_package_name() {
    const int sel = plotwell::getlistboxselection(list_box);
    if (sel < 0) return {};
    std::string row;
    plotwell::getlistboxtext(list_box, sel, row, row_capacity);
    package_name_from_infoline(row);
    return row;
}

}  // namespace buttons
