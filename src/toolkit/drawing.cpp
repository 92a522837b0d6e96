// Drawing on page 0. Every call takes the page lock, paints with a QPainter
// set up for the current viewport, and records the changed rectangle so the
// window thread repaints it (window.cpp). QPainter on a QImage is safe on any
// thread; only the window widget itself is confined to the window thread.
#include "toolkit/plotwell.h"
#include "toolkit/toolkit_internal.h"

#include <QFontMetrics>
#include <QImageReader>
#include <QPainter>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

namespace plotwell::detail {
namespace {

void no_window() {
    if (process_exiting()) return;  // drawing that races the end of the process
    fail_without_window();
}

// Runs a read of the window record under the page lock; without a window the
// process ends.
template <class Read>
void with_page(Read read) {
    std::unique_lock lock(page_mutex());
    if (!page().open) {
        lock.unlock();
        no_window();
        return;
    }
    read(page());
}

// Runs a drawing step under the page lock. paint returns the rectangle it
// changed, in window coordinates; the first change after a repaint asks the
// window thread for the next one.
template <class Paint>
void draw(Paint paint) {
    bool request_flush = false;
    {
        std::unique_lock lock(page_mutex());
        page_state& p = page();
        if (!p.open) {
            lock.unlock();
            no_window();
            return;
        }
        const QRect changed = paint(p) & QRect(0, 0, p.width, p.height);
        if (!changed.isEmpty()) {
            p.dirty |= changed;
            request_flush = !p.flush_queued;
            p.flush_queued = true;
        }
    }
    if (request_flush) schedule_flush();
}

QRect viewport_area(const page_state& p) {
    const viewport_rect& v = p.viewport;
    return QRect(QPoint(v.left, v.top), QPoint(v.right, v.bottom));
}

// Where drawing can land, in window coordinates.
QRect drawable_area(const page_state& p) {
    const QRect whole = p.image.rect();
    return p.viewport.clip ? viewport_area(p) & whole : whole;
}

// A rectangle in viewport coordinates, as window pixels that may change.
QRect to_window(const QRect& local, const page_state& p) {
    return local.translated(p.viewport.left, p.viewport.top) & drawable_area(p);
}

void prepare(QPainter& painter, const page_state& p) {
    if (p.viewport.clip) painter.setClipRect(viewport_area(p));
    painter.translate(p.viewport.left, p.viewport.top);
}

// The rectangle from (left, top) up to but not including (right, bottom),
// whichever way round the corners come.
QRect half_open(int left, int top, int right, int bottom) {
    return QRect(QPoint(std::min(left, right), std::min(top, bottom)),
                 QPoint(std::max(left, right) - 1, std::max(top, bottom) - 1));
}

QStringList lines_of(std::string_view text) { return to_qstring(text).split(QChar('\n')); }

}  // namespace

QFont font_for(page_state& p, const text_style& style) {
    // Guarded by the page lock like the rest of the window record.
    static auto* cache = new std::map<std::pair<bool, int>, QFont>;
    const bool fixed = style.font == 0;
    const int cell = std::max(1, style.size);
    const auto key = std::make_pair(fixed, cell);
    if (auto found = cache->find(key); found != cache->end()) return found->second;

    QFont font(fixed ? p.fixed_family : p.sans_family);
    font.setStyleHint(fixed ? QFont::TypeWriter : QFont::SansSerif);
    font.setWeight(QFont::Normal);
    // Sizes are character-cell heights (ascent plus descent), while Qt sizes
    // a font by its em, which is smaller: take the largest pixel size whose
    // cell fits.
    int pixels = cell;
    font.setPixelSize(pixels);
    while (pixels > 1 && QFontMetrics(font).height() > cell) font.setPixelSize(--pixels);
    cache->emplace(key, font);
    return font;
}

}  // namespace plotwell::detail

namespace plotwell {

using detail::page_state;

void setcolor(int colour) {
    detail::with_page([&](page_state& p) { p.colour = colour & 0xFFFFFF; });
}

void setbkcolor(int colour) {
    detail::with_page([&](page_state& p) { p.bkcolour = colour & 0xFFFFFF; });
}

void setfillstyle(int pattern, int colour) {
    detail::with_page([&](page_state& p) {
        p.fill_pattern = pattern;
        p.fill_colour = colour & 0xFFFFFF;
    });
}

void settextstyle(int font, int direction, int size) {
    detail::with_page([&](page_state& p) { p.text = {font, direction, std::max(1, size)}; });
}

void setviewport(int left, int top, int right, int bottom, int clip) {
    detail::with_page([&](page_state& p) {
        p.viewport = {std::min(left, right), std::min(top, bottom), std::max(left, right),
                      std::max(top, bottom), clip != 0};
        p.position = QPoint(0, 0);
    });
}

void resetviewport() {
    detail::with_page([&](page_state& p) {
        p.viewport = {0, 0, p.width, p.height, false};
        p.position = QPoint(0, 0);
    });
}

void clearviewport() {
    detail::draw([&](page_state& p) {
        const QRect area = detail::viewport_area(p) & p.image.rect();
        QPainter painter(&p.image);
        painter.fillRect(area, detail::to_qcolor(p.bkcolour));
        p.position = QPoint(0, 0);
        return area;
    });
}

void bar(int left, int top, int right, int bottom) {
    detail::draw([&](page_state& p) {
        const QRect area = detail::half_open(left, top, right, bottom);
        QPainter painter(&p.image);
        detail::prepare(painter, p);
        const int colour = p.fill_pattern == 0 ? p.bkcolour : p.fill_colour;
        painter.fillRect(area, detail::to_qcolor(colour));
        return detail::to_window(area, p);
    });
}

void rectangle(int left, int top, int right, int bottom) {
    detail::draw([&](page_state& p) {
        const QRect area = QRect(QPoint(left, top), QPoint(right, bottom)).normalized();
        QPainter painter(&p.image);
        detail::prepare(painter, p);
        const QColor colour = detail::to_qcolor(p.colour);
        // Four one-pixel strips hit exactly the corner pixels, whatever the
        // pen rules of the paint engine.
        painter.fillRect(QRect(area.left(), area.top(), area.width(), 1), colour);
        painter.fillRect(QRect(area.left(), area.bottom(), area.width(), 1), colour);
        painter.fillRect(QRect(area.left(), area.top(), 1, area.height()), colour);
        painter.fillRect(QRect(area.right(), area.top(), 1, area.height()), colour);
        return detail::to_window(area, p);
    });
}

void line(int x1, int y1, int x2, int y2) {
    detail::draw([&](page_state& p) {
        QPainter painter(&p.image);
        detail::prepare(painter, p);
        painter.setPen(QPen(detail::to_qcolor(p.colour), 1));
        painter.drawLine(x1, y1, x2, y2);
        const QRect area = QRect(QPoint(x1, y1), QPoint(x2, y2)).normalized();
        return detail::to_window(area.adjusted(-1, -1, 1, 1), p);
    });
}

void outtextxy(int x, int y, std::string_view text) {
    const QStringList lines = detail::lines_of(text);
    detail::draw([&](page_state& p) {
        const QFont font = detail::font_for(p, p.text);
        const QFontMetrics metrics(font);
        QPainter painter(&p.image);
        detail::prepare(painter, p);
        painter.setFont(font);
        painter.setPen(detail::to_qcolor(p.colour));
        const QColor background = detail::to_qcolor(p.bkcolour);
        QRect changed;
        int top = y;
        for (const QString& one_line : lines) {
            const QRect cell(x, top, metrics.horizontalAdvance(one_line), metrics.height());
            painter.fillRect(cell, background);
            painter.drawText(x, top + metrics.ascent(), one_line);
            // Some glyphs reach a little past their advance.
            changed |= cell.adjusted(-2, 0, 2, 0);
            top += metrics.height();
        }
        return detail::to_window(changed, p);
    });
}

int textwidth(std::string_view text) {
    const QStringList lines = detail::lines_of(text);
    int width = 0;
    detail::with_page([&](page_state& p) {
        const QFontMetrics metrics(detail::font_for(p, p.text));
        for (const QString& one_line : lines)
            width = std::max(width, metrics.horizontalAdvance(one_line));
    });
    return width;
}

int textheight(std::string_view text) {
    const auto line_count = static_cast<int>(detail::lines_of(text).size());
    int height = 0;
    detail::with_page([&](page_state& p) {
        height = line_count * QFontMetrics(detail::font_for(p, p.text)).height();
    });
    return height;
}

void readimagefile(const std::string& path, int left, int top, int right, int bottom) {
    // Read before taking the page lock: files can be slow.
    QImage picture;
    const QString file = detail::to_qstring(path);
    if (!file.isEmpty()) {
        QImageReader reader(file);
        reader.setDecideFormatFromContent(true);
        picture = reader.read();
    }
    detail::draw([&](page_state& p) {
        if (picture.isNull()) return QRect();
        const QRect box(left, top, std::abs(right - left) + 1, std::abs(bottom - top) + 1);
        QPainter painter(&p.image);
        detail::prepare(painter, p);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(box, picture);
        return detail::to_window(box, p);
    });
}

int page_pixel(int x, int y) {
    std::lock_guard lock(detail::page_mutex());
    const page_state& p = detail::page();
    if (!p.open || !QRect(0, 0, p.width, p.height).contains(x, y)) return -1;
    return detail::from_qrgb(p.image.pixel(x, y));
}

}  // namespace plotwell
