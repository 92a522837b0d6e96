#include "gui/gui_status.h"

#include <algorithm>
#include <mutex>

#include "gui/drawing_lock.h"
#include "text/string_helpers.h"
#include "toolkit/plotwell.h"

namespace gui_status {
namespace {

constexpr int white = 0xFFFFFF;
constexpr int black = 0;

// Written by the main thread, read by the resize handler on the window thread.
struct status_state {
    std::mutex mutex;
    std::string text;
    std::function<void(const std::string&)> listener;
};

status_state& state() {
    static status_state s;
    return s;
}

std::string shown_text() {
    std::lock_guard lock(state().mutex);
    return state().text;
}

}  // namespace

int get_status_bar_height() { return plotwell::scaledpi(20); }

int get_drawing_area_height() { return plotwell::getmaxy() - get_status_bar_height() - 1; }

void draw_status() {
    const std::string text = shown_text();
    gui::scoped_painter guard;
    const int maxx = plotwell::getmaxx();
    const int maxy = plotwell::getmaxy();
    plotwell::resetviewport();
    plotwell::setviewport(0, maxy - get_status_bar_height(), maxx, maxy, 1);
    plotwell::setbkcolor(white);
    plotwell::setcolor(black);
    plotwell::clearviewport();
    plotwell::line(0, 0, maxx, 0);
    plotwell::settextstyle(1, 0, plotwell::scaledpi(16));
    plotwell::outtextxy(5, plotwell::scaledpi(2), text);
    plotwell::resetviewport();
}

void draw_status(std::string_view text) {
    std::function<void(const std::string&)> listener;
    // Status lines name packages from the catalogue: escaped, so that the bar
    // shows one line whatever a name holds.
    const std::string shown = string_helpers::shown_text(text);
    std::string kept(string_helpers::trim_right(std::string_view(shown).substr(0, std::min(shown.size(), status_width))));
    {
        std::lock_guard lock(state().mutex);
        state().text = kept;
        listener = state().listener;
    }
    if (listener) listener(kept);
    draw_status();
}

std::string last_status() { return shown_text(); }

void reset() {
    std::lock_guard lock(state().mutex);
    state().text.clear();
}

void set_status_listener(std::function<void(const std::string&)> listener) {
    std::lock_guard lock(state().mutex);
    state().listener = std::move(listener);
}

}  // namespace gui_status
