// The information screen: the package's name as title, its information text
// wrapped to the window below, a scroll bar beside the text when it does not
// fit, and the information buttons along the bottom.
//
// The text is drawn from s(32) + 10 down to V = H - s(34) - 10, the top of the
// area kept for the buttons. The scroll bar's range is measured against that
// same area, so that at its end the text's last line shows in full.
#include <mutex>

#include "gui/buttons.h"
#include "gui/drawing_lock.h"
#include "gui/gui_status.h"
#include "gui/screens.h"
#include "gui/screens_state.h"
#include "operations/operations.h"
#include "text/string_helpers.h"
#include "toolkit/plotwell.h"

namespace screens {
namespace {

using detail::info;
using plotwell::scaledpi;

int text_top() { return scaledpi(32) + 10; }
// The bottom of the text area.
int text_bottom() { return gui_status::get_drawing_area_height() - scaledpi(34) - 10; }
// How much of the text the area shows at once.
int text_area_height() { return text_bottom() - text_top(); }

void remove_scrollbar() {
    const int bar = buttons::info_scrollbar.exchange(-1);
    if (bar >= 0) plotwell::removescrollbar(bar);
}

void draw_body(const std::string& text) {
    std::string wrapped = text;
    int height = 0;
    int line_height = 1;
    {
        // Released before the scroll bar is made (a control call).
        const gui::scoped_painter painter;
        plotwell::resetviewport();
        plotwell::setviewport(0, 0, plotwell::getmaxx(), text_bottom(), 1);
        plotwell::settextstyle(1, 0, scaledpi(16));
        string_helpers::wrap(wrapped, string_width_okay);
        wrapped.resize(string_helpers::trimmed_length(wrapped));
        height = string_helpers::multiline_height(wrapped, wrapped_textheight);
        line_height = plotwell::textheight("Ag");
        {
            std::lock_guard lock(info().text_lock);
            info().wrapped_text = wrapped;
            info().wrapped_height = height;
        }
        plotwell::outtextxy(10, text_top(), wrapped);
    }
    const int shown = text_area_height();
    if (height > shown) {
        const int W = plotwell::getmaxx();
        const int bar = plotwell::createscrollbar(W - scaledpi(14), text_top(), scaledpi(14), shown, 1,
                                                  scroll_info);
        buttons::info_scrollbar = bar;
        plotwell::setscrollrange(bar, 0, height - shown);
        // An arrow moves one line, the trough one area's height, and the
        // wheel works over the text as over the bar.
        plotwell::setscrollsteps(bar, line_height, shown);
        plotwell::setscrollwheelarea(bar, 0, text_top(), W - scaledpi(14) - 1, text_bottom());
    } else {
        buttons::info_scrollbar = -1;
    }
}

void draw_title(const std::string& text) {
    const gui::scoped_painter painter;
    plotwell::resetviewport();
    plotwell::setviewport(0, 0, plotwell::getmaxx(), text_bottom(), 1);
    plotwell::settextstyle(1, 0, scaledpi(32));
    plotwell::outtextxy(scaledpi(40), 5, string_helpers::trim_right(text));
}

}  // namespace

void draw_info(std::optional<std::string> info_line, bool redraw) {
    if (info_line) info().pkg_info = string_helpers::fixed_width(*info_line, detail::info_line_length);
    const std::string& row = info().pkg_info;
    std::string name = row;
    buttons::package_name_from_infoline(name);
    if (redraw) {
        // Laid out again from the reports it already has: operations run
        // only on the main thread, and this runs on the window thread, maybe
        // while the main thread runs one for this screen (Homepage).
        remove_scrollbar();
        buttons::move_info_buttons();
        std::optional<std::string> title, body;
        {
            std::lock_guard lock(info().text_lock);
            title = info().title;
            body = info().body;
        }
        if (title) draw_title(*title);
        if (body) draw_body(*body);
        return;
    }
    {
        std::lock_guard lock(info().text_lock);
        info().title.reset();
        info().body.reset();
    }
    buttons::create_back_button();
    // A marked row is an installed package. Upgrade is offered when the core
    // would upgrade it, which the versions in the row cannot tell: a release
    // dated before the installed one is no upgrade.
    const bool installed = row.size() > 1 && row[1] != ' ';
    const bool upgradable = installed && operations::decide_install(name) == operations::install_action::upgrade;
    buttons::create_info_buttons(installed, upgradable);
    operations::perform(operations::op_info, handle_package_info_report, name);
}

void handle_package_info_report(operations::report_kind kind, const std::string& text) {
    switch (kind) {
    case operations::report_kind::title: {
        const std::string shown(string_helpers::shown_text(text));
        {
            std::lock_guard lock(info().text_lock);
            info().title = shown;
        }
        draw_title(shown);
        break;
    }
    case operations::report_kind::information:
        {
            // The report escaped the record's texts between its own line feeds.
            const std::string shown(string_helpers::shown_text(text, true));
            {
                std::lock_guard lock(info().text_lock);
                info().body = shown;
            }
            draw_body(shown);
        }
        break;
    case operations::report_kind::status:
        gui_status::draw_status(text);
        break;
    default:
        break;
    }
}

void scroll_info(int position) {
    std::string text;
    {
        std::lock_guard lock(info().text_lock);
        text = info().wrapped_text;
    }
    // Runs on a control callback's thread, beside the main thread's drawing.
    const gui::scoped_painter painter;
    const int W = plotwell::getmaxx();
    plotwell::resetviewport();
    plotwell::setviewport(0, text_top(), W - scaledpi(14) - 1,
                          gui_status::get_drawing_area_height() - scaledpi(34), 1);
    plotwell::setbkcolor(detail::white);
    plotwell::clearviewport();
    plotwell::settextstyle(1, 0, scaledpi(16));
    plotwell::outtextxy(10, -position, text);
    plotwell::resetviewport();
}

int wrapped_textheight(std::string_view line) { return plotwell::textheight(line); }

bool string_width_okay(std::string_view piece) {
    return plotwell::textwidth(piece) < plotwell::getmaxx() - 64;
}

}  // namespace screens
