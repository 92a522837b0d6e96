#include "gui/gui_status.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "gui/drawing_lock.h"
#include "text/string_helpers.h"
#include "toolkit/plotwell.h"

namespace gui_status {
namespace {

constexpr int white = 0xFFFFFF;
constexpr int black = 0;
constexpr int text_left = 5;
constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::size_t min_detail_characters = 12;

// Written by the main thread, read by the resize handler on the window thread
// and by the area's click on a callback thread.
struct status_state {
    std::mutex mutex;
    std::string text;
    std::size_t detail_from = 0;
    std::string shown;  // as drawn
    std::function<void(const std::string&)> listener;
    std::atomic<int> area{-1};
};

status_state& state() {
    static status_state s;
    return s;
}

// Byte offsets where the characters of text begin, and its end.
std::vector<std::size_t> character_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    for (std::size_t k = 0; k < text.size(); ++k)
        if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) starts.push_back(k);
    starts.push_back(text.size());
    return starts;
}

// The whole text in a box: the bar showed only part of it.
void status_area_clicked() {
    std::string whole, shown;
    {
        std::lock_guard lock(state().mutex);
        whole = state().text;
        shown = state().shown;
    }
    if (!whole.empty() && whole != shown) plotwell::dlgmessage(1, whole);
}

}  // namespace

std::string elide_middle(std::string_view text, std::size_t keep_from, int available,
                         const std::function<int(std::string_view)>& width_of) {
    if (width_of(text) <= available) return std::string(text);
    keep_from = std::min(keep_from, text.size());
    const std::string_view head = text.substr(0, keep_from);
    const std::string_view detail = text.substr(keep_from);
    const std::vector<std::size_t> starts = character_starts(detail);
    const std::size_t characters = starts.size() - 1;
    // Keeps n characters of the detail: the first half from its start, the
    // rest from its end.
    const auto with = [&](std::size_t n) {
        const std::size_t front = (n + 1) / 2, back = n / 2;
        std::string s(head);
        s += detail.substr(0, starts[front]);
        s += ellipsis;
        s += detail.substr(starts[characters - back]);
        return s;
    };
    if (width_of(with(0)) > available)
        return keep_from == 0 ? std::string(ellipsis) : elide_middle(text, 0, available, width_of);
    // The most characters that still fit: fewer always fit when more do.
    std::size_t fits = 0, too_many = characters;
    while (too_many - fits > 1) {
        const std::size_t n = (fits + too_many) / 2;
        if (width_of(with(n)) <= available) fits = n;
        else too_many = n;
    }
    // A detail cut down to a few characters says nothing: then the whole
    // text gives way in its middle instead.
    if (keep_from > 0 && fits < std::min(characters, min_detail_characters))
        return elide_middle(text, 0, available, width_of);
    return with(fits);
}

int get_status_bar_height() { return plotwell::scaledpi(20); }

int get_drawing_area_height() { return plotwell::getmaxy() - get_status_bar_height() - 1; }

void create_status_area() {
    const int maxx = plotwell::getmaxx(), maxy = plotwell::getmaxy();
    state().area = plotwell::createarea(0, maxy - get_status_bar_height() + 1, maxx + 1, get_status_bar_height(), "",
                                        status_area_clicked);
    draw_status();
}

int status_area() { return state().area; }

void draw_status() {
    std::string text;
    std::size_t detail_from = 0;
    {
        std::lock_guard lock(state().mutex);
        text = state().text;
        detail_from = state().detail_from;
    }
    std::string shown;
    int maxx = 0, maxy = 0;
    {
        gui::scoped_painter guard;
        maxx = plotwell::getmaxx();
        maxy = plotwell::getmaxy();
        plotwell::resetviewport();
        plotwell::setviewport(0, maxy - get_status_bar_height(), maxx, maxy, 1);
        plotwell::setbkcolor(white);
        plotwell::setcolor(black);
        plotwell::clearviewport();
        plotwell::line(0, 0, maxx, 0);
        plotwell::settextstyle(1, 0, plotwell::scaledpi(16));
        shown = elide_middle(text, detail_from, maxx - 2 * text_left,
                             [](std::string_view s) { return plotwell::textwidth(s); });
        plotwell::outtextxy(text_left, plotwell::scaledpi(2), shown);
        plotwell::resetviewport();
    }
    {
        std::lock_guard lock(state().mutex);
        state().shown = shown;
    }
    // Control calls, after the drawing lock is released (see drawing_lock.h).
    if (const int area = state().area; area >= 0) {
        plotwell::setareaposition(area, 0, maxy - get_status_bar_height() + 1, maxx + 1, get_status_bar_height());
        plotwell::setareatooltip(area, shown == text ? "" : text);
    }
}

void draw_status(std::string_view text, std::size_t detail_from) {
    std::function<void(const std::string&)> listener;
    // Status lines name packages from the catalogue: escaped, so that the bar
    // shows one line whatever a name holds.
    const std::string shown = string_helpers::shown_text(text);
    std::string kept(string_helpers::trim_right(std::string_view(shown).substr(0, std::min(shown.size(), status_width))));
    {
        std::lock_guard lock(state().mutex);
        state().text = kept;
        state().detail_from = detail_from;
        listener = state().listener;
    }
    if (listener) listener(kept);
    draw_status();
}

std::string last_status() {
    std::lock_guard lock(state().mutex);
    return state().text;
}

std::string shown_status() {
    std::lock_guard lock(state().mutex);
    return state().shown;
}

void reset() {
    std::lock_guard lock(state().mutex);
    state().text.clear();
    state().shown.clear();
    state().detail_from = 0;
    state().area = -1;
}

void set_status_listener(std::function<void(const std::string&)> listener) {
    std::lock_guard lock(state().mutex);
    state().listener = std::move(listener);
}

}  // namespace gui_status
