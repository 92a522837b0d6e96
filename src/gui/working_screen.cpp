// The working screen shown while an operation runs: its message centred at
// the top in the largest size that fits, the logo below it, and, while a
// package downloads, a progress bar with the bytes received below the logo.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "gui/drawing_lock.h"
#include "gui/gui_status.h"
#include "gui/screens.h"
#include "gui/screens_state.h"
#include "text/string_helpers.h"
#include "toolkit/plotwell.h"

namespace screens {
namespace {

using detail::working;
using plotwell::scaledpi;

// The logo is drawn at the message height plus 60. The progress bar goes below that, plus this
// height and 12 scaled pixels.
constexpr int logo_height = 121;

// Resets first, so the new viewport is measured from the whole screen. Clipping then keeps drawing
// inside the drawing area.
void set_working_viewport() {
    plotwell::resetviewport();
    plotwell::setviewport(0, 0, plotwell::getmaxx(), gui_status::get_drawing_area_height(), 1);
}

// Caller holds the drawing lock and the working state's lock.
void paint_progress(const operations::progress_info& p, int message_height) {
    const int W = plotwell::getmaxx();
    const int H = gui_status::get_drawing_area_height();
    // Clamped to at least 4 so that inner (width - 2) stays positive in a very narrow window. For
    // example, W = 300 gives min(360, 260) = 260.
    const int width = std::max(std::min(scaledpi(360), W - 40), 4);
    const int height = scaledpi(16);
    const int left = (W - width) / 2;
    plotwell::settextstyle(1, 0, scaledpi(16));
    const int caption_height = plotwell::textheight("Ag");
    // Below the logo when there is room; in a short window it moves up over
    // the logo rather than below the drawing area.
    const int block = height + scaledpi(6) + caption_height;
    // Example: with a message height of 40, 12-pixel spacing, a 20-pixel caption and H = 600, the
    // block is 42. That gives min(233, 553) = 233; if H were 200, top would be 153.
    const int top = std::max(std::min(message_height + 60 + logo_height + scaledpi(12), H - block - 5), 0);
    set_working_viewport();
    plotwell::setcolor(detail::black);
    plotwell::setbkcolor(detail::white);
    plotwell::rectangle(left, top, left + width - 1, top + height - 1);
    const int inner = width - 2;
    int filled = 0;
    // Installing fills by position of count, download by bytes received of the expected total.
    // With neither, the bar stays empty. Example: 512 of 2048 bytes with inner 358 fills 89.
    if (p.phase == operations::progress_phase::installing && p.count > 0) {
        filled = static_cast<int>(static_cast<double>(std::min(p.position, p.count)) / p.count * inner);
    } else if (p.expected) {
        const std::uint64_t total = *p.expected;
        filled = total == 0 ? inner
                            : static_cast<int>(static_cast<double>(std::min(p.received, total)) / total * inner);
    }
    // The filled part and then the white rest are both painted, so a smaller value overdraws a
    // longer earlier bar.
    plotwell::setfillstyle(1, progress_bar_colour);
    plotwell::bar(left + 1, top + 1, left + 1 + filled, top + height - 1);
    plotwell::setfillstyle(1, detail::white);
    plotwell::bar(left + 1 + filled, top + 1, left + 1 + inner, top + height - 1);

    plotwell::settextstyle(1, 0, scaledpi(16));
    // The listener gets the full caption, before it is shortened to the window width.
    if (working().caption_listener) working().caption_listener(progress_caption(p));
    const std::string caption =
        fit_progress_caption(p, W - 10, [](std::string_view text) { return plotwell::textwidth(text); });
    const int caption_top = top + height + scaledpi(6);
    // Uses the white fill left from the bar's remainder to wipe the old caption, so a shorter one
    // leaves no tail.
    plotwell::bar(0, caption_top, W + 1, caption_top + caption_height);
    plotwell::outtextxy(std::max((W - plotwell::textwidth(caption)) / 2, 0), caption_top, caption);
}

// Under 1024 bytes the count is exact, with the plural except for 1. Example: 1536 gives "1.5 KB".
std::string amount(std::uint64_t bytes) {
    char buf[48];
    if (bytes < 1024) std::snprintf(buf, sizeof buf, "%llu byte%s", static_cast<unsigned long long>(bytes),
                                    bytes == 1 ? "" : "s");
    else if (bytes < 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f KB", bytes / 1024.0);
    else std::snprintf(buf, sizeof buf, "%.1f MB", bytes / (1024.0 * 1024.0));
    return buf;
}

}  // namespace

// Steps down from 64 by 2 until the width is strictly under available. At size 2 it stops even if
// the text is still too wide.
int working_font_size(int available, const std::function<int(int size)>& width_at) {
    int size = 64;
    while (size > 2 && width_at(size) >= available) size -= 2;
    return size;
}

// A given message, or a first draw, replaces the stored message and drops any progress. A redraw
// with no message repaints the stored message and bar.
void long_term_working(std::optional<std::string> message, bool redraw) {
    gui::scoped_painter guard;
    std::lock_guard lock(working().lock);
    const int W = plotwell::getmaxx();
    set_working_viewport();
    plotwell::setbkcolor(detail::white);
    plotwell::setcolor(detail::black);
    plotwell::clearviewport();

    if (message || !redraw) {
        // Padded to a fixed width. The padding is trimmed off at the next step before measuring.
        working().message = string_helpers::fixed_width(message ? *message : "Thinking...", detail::message_length);
        working().progress.reset();
    }
    const std::string shown(string_helpers::trim_right(working().message));
    const int size = working_font_size(W - 19, [&](int design) {
        plotwell::settextstyle(1, 0, scaledpi(design));
        return plotwell::textwidth(shown);
    });
    plotwell::settextstyle(1, 0, scaledpi(size));
    const int text_width = plotwell::textwidth(shown);
    const int text_height = plotwell::textheight(shown);
    plotwell::outtextxy((W - text_width) / 2, 30, shown);
    display_logo(W / 2 - 113, text_height + 60);
    // Stored so that draw_progress can place the bar without measuring the message again.
    working().message_height = text_height;
    if (working().progress) paint_progress(*working().progress, text_height);
}

void draw_progress(const operations::progress_info& progress) {
    gui::scoped_painter guard;
    std::lock_guard lock(working().lock);
    working().progress = progress;
    paint_progress(progress, working().message_height);
}

// The lock is released before long_term_working, which takes the same lock itself.
void clear_progress() {
    {
        std::lock_guard lock(working().lock);
        working().progress.reset();
    }
    long_term_working(std::nullopt, true);
}

// Relies on progress_caption starting with the name, so the figures are what follows it.
std::string fit_progress_caption(const operations::progress_info& p, int available,
                                 const std::function<int(std::string_view)>& width_of) {
    const std::string whole = progress_caption(p);
    if (width_of(whole) <= available) return whole;
    // The figures stay whole; the name gives way from its end, cut between
    // characters, never inside one.
    const std::string name = p.phase == operations::progress_phase::installing ? "Installing " + p.package : p.message;
    const std::string figures = whole.substr(name.size());
    const std::string_view ellipsis = "\xE2\x80\xA6";  // U+2026
    std::size_t keep = name.size();
    while (keep > 0) {
        --keep;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        std::string shorter = name.substr(0, keep);
        shorter += ellipsis;
        shorter += figures;
        if (width_of(shorter) <= available) return shorter;
    }
    // Even the bare ellipsis and figures are returned when they do not fit.
    return std::string(ellipsis) + figures;
}

void set_caption_listener(std::function<void(const std::string&)> listener) {
    std::lock_guard lock(working().lock);
    working().caption_listener = std::move(listener);
}

// Example: 300 of 1200 bytes gives 25%. Bytes received past the total cap it at 100%, and a zero
// total counts as 100%.
std::string progress_caption(const operations::progress_info& p) {
    if (p.phase == operations::progress_phase::installing)
        return "Installing " + p.package + " (" + std::to_string(p.position) + " of " + std::to_string(p.count) + ")";
    std::string text = p.message + ": " + amount(p.received);
    if (!p.expected) return text;
    const std::uint64_t total = *p.expected;
    const std::uint64_t percent = total == 0 ? 100 : std::min<std::uint64_t>(p.received, total) * 100 / total;
    return text + " of " + amount(total) + " (" + std::to_string(percent) + "%)";
}

}  // namespace screens
