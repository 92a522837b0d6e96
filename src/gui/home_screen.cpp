// The home screen: the package list with its title. The list operation
// reports the title ("All Packages" or "Installed Packages") and one line per
// package; installed packages get a check mark, or an upwards arrow when the
// server has a newer release, so every installed row starts with the byte
// 0xE2 of those marks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "gui/buttons.h"
#include "gui/gui_status.h"
#include "gui/drawing_lock.h"
#include "gui/screens.h"
#include "gui/screens_state.h"
#include "operations/operations.h"
#include "text/string_helpers.h"
#include "toolkit/plotwell.h"

namespace screens {
namespace {

using detail::home;

constexpr std::string_view check_mark = "\xE2\x9C\x93";  // U+2713
constexpr std::string_view up_arrow = "\xE2\x86\x91";    // U+2191

// The row shown for one line of the list report.
std::string package_row(std::string_view report_line) {
    // The list report escapes the catalogue's names and versions; whatever
    // else a line holds is escaped here, so a row is one line of plain text.
    const std::string shown = string_helpers::shown_text(report_line);
    std::string_view line = string_helpers::trim_right(shown);
    if (line.substr(0, 2) != " i") return std::string(line);
    const std::string_view rest = line.substr(2);
    // "(Available: " anywhere but in the last character of the row.
    const bool upgradable =
        rest.substr(0, rest.empty() ? 0 : rest.size() - 1).find("(Available: ") != std::string_view::npos;
    return std::string(upgradable ? up_arrow : check_mark) + std::string(rest);
}

bool fill_stamp = false;  // set once by main(), before any thread starts

// See gui::set_fill_stamp.
void stamp_first_fill(std::size_t rows) {
    static bool stamped = false;
    if (stamped || !fill_stamp) return;
    stamped = true;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::fprintf(stderr, "cvpm-gui: list filled: %zu rows at %lld ms\n", rows,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
    std::fflush(stderr);
}

// What Install would do for each row, asked of the core on the main thread
// (operations run only there). A row without a mark is not installed, which
// the core would answer with install; only the installed ones are asked.
void decide_row_actions() {
    std::vector<std::string> names;
    std::vector<operations::install_action> actions;
    std::string row;
    for (int k = 0; plotwell::getlistboxtext(buttons::list_box, k, row, 128) == 1; ++k) {
        const bool installed = !row.empty() && static_cast<unsigned char>(row[0]) == 0xE2;
        buttons::package_name_from_infoline(row);
        actions.push_back(installed ? operations::decide_install(row) : operations::install_action::install);
        names.push_back(row);
    }
    std::lock_guard lock(home().rows_lock);
    home().row_names = std::move(names);
    home().row_actions = std::move(actions);
}

}  // namespace

void draw_home(std::optional<bool> only_installed, bool redraw) {
    if (only_installed) home().only_installed = *only_installed;
    if (redraw) {
        buttons::move_buttons();
        draw_home_title();
        return;
    }
    buttons::create_buttons();
    for (int id : {buttons::install_button.load(), buttons::remove_button.load(),
                   buttons::more_button.load()})
        plotwell::enablebutton(id, false);
    {
        std::lock_guard lock(home().rows_lock);
        home().row_names.clear();
        home().row_actions.clear();
    }
    operations::perform(home().only_installed ? operations::op_list_installed : operations::op_list,
                        handle_retrieve_packages_report);
    decide_row_actions();
    // A row selected while the actions were being decided gets its buttons now.
    if (plotwell::getlistboxselection(buttons::list_box) >= 0) buttons::list_box_changed();
}

std::optional<operations::install_action> install_action_of_row(int row) {
    std::lock_guard lock(home().rows_lock);
    if (row < 0 || static_cast<std::size_t>(row) >= home().row_actions.size()) return std::nullopt;
    return home().row_actions[static_cast<std::size_t>(row)];
}

int home_row_of(const std::string& name) {
    std::lock_guard lock(home().rows_lock);
    const auto& names = home().row_names;
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

void handle_retrieve_packages_report(operations::report_kind kind, const std::string& text) {
    switch (kind) {
    case operations::report_kind::title:
        draw_home_title(text);
        break;
    case operations::report_kind::information: {
        // One package per line; empty lines (the report starts with one) give
        // no row. The rows go to the list in one call: one hand-over to the
        // window thread per row would keep a long list empty for minutes.
        const std::size_t n = string_helpers::trimmed_length(text);
        std::vector<std::string> rows;
        std::size_t s = 0;
        while (s < n) {
            std::size_t e = text.find('\n', s);
            if (e == std::string::npos || e >= n) e = n;
            if (e > s) rows.push_back(package_row(std::string_view(text).substr(s, e - s)));
            s = e + 1;
        }
        plotwell::insertlistboxentries(buttons::list_box, rows);
        stamp_first_fill(rows.size());
        break;
    }
    case operations::report_kind::status:
        gui_status::draw_status(text);
        break;
    default:
        break;
    }
}

void insert_package_string(int list, std::string_view line) {
    plotwell::insertlistboxentry(list, -1, package_row(line));
}

void draw_home_title(std::optional<std::string> title) {
    using plotwell::scaledpi;
    std::optional<std::string> shown;
    {
        std::lock_guard lock(home().title_lock);
        if (title) home().stored_title = std::move(title);
        shown = home().stored_title;
    }
    const gui::scoped_painter painter;
    plotwell::resetviewport();
    plotwell::setfillstyle(1, detail::white);
    plotwell::settextstyle(1, 0, scaledpi(24));
    const int x = scaledpi(100) + 10;  // the list box's left edge
    plotwell::bar(x, 5, plotwell::getmaxx(), scaledpi(24));
    if (shown) plotwell::outtextxy(x, 5, string_helpers::trim_right(*shown));
}

}  // namespace screens

namespace gui {
void set_fill_stamp(bool on) { screens::fill_stamp = on; }
}  // namespace gui
