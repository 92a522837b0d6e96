// The window: a top-level widget that shows page 0. Drawing calls paint into
// the page under the page lock from any thread and only note the changed
// rectangle; the window thread turns those notes into repaints at most once
// per display frame, so thousands of small bars (the screen transition) cost
// a few repaints rather than one each.
#include "toolkit/plotwell.h"
#include "toolkit/toolkit_internal.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QIcon>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QToolTip>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace plotwell::detail {
namespace {

constexpr auto frame_interval = std::chrono::milliseconds(16);
constexpr auto first_paint_wait = std::chrono::seconds(5);
constexpr auto resize_wait = std::chrono::seconds(5);
constexpr int max_title_length = 255;

std::atomic<long> repaints{0};
std::atomic<long> resizes_handled{0};

class page_widget final : public QWidget {
public:
    explicit page_widget(bool close_ends_process) : close_ends_process_(close_ends_process) {
        // The page covers the whole client area; nothing to erase first.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    plotwell::callback resize_handler;
    bool resizable = false;
    QSize minimum{1, 1};

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        const QRect area = event->rect();
        {
            std::lock_guard lock(page_mutex());
            painter.drawImage(area.topLeft(), page().image, area);
        }
        ++repaints;
    }

    void resizeEvent(QResizeEvent* event) override;

    // The wheel over a scrolled area moves that area's bar.
    void wheelEvent(QWheelEvent* event) override {
        if (forward_wheel(event->position().toPoint(), *event)) event->accept();
        else event->ignore();
    }

    void closeEvent(QCloseEvent* event) override {
        if (close_ends_process_) {
            std::fflush(nullptr);
            std::_Exit(0);
        }
        event->ignore();
    }

private:
    bool close_ends_process_;
};

page_widget* the_window = nullptr;  // window thread only

// The key code handed to a key handler; -1 for keys it is not told of
// (modifiers alone, function keys).
int key_code_of(const QKeyEvent& event) {
    switch (event.key()) {
    case Qt::Key_Escape: return plotwell::key_escape;
    case Qt::Key_Return:
    case Qt::Key_Enter: return plotwell::key_enter;
    default: break;
    }
    const QString text = event.text();
    if (text.isEmpty() || !text.at(0).isPrint()) return -1;
    return static_cast<int>(text.at(0).unicode());
}

// Sees every key press of the application before its receiver does, and
// hands those meant for the window (or a control on it) to the handler. A key
// that the focused control ignores travels on to its parents; it is handed
// over once, at the control that had the focus.
class key_watch final : public QObject {
public:
    plotwell::key_callback handler;  // window thread only

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !handler || !the_window) return false;
        auto* widget = qobject_cast<QWidget*>(receiver);
        if (!widget || (widget != the_window && !the_window->isAncestorOf(widget))) return false;
        // The window's own focus, which holds whether or not the desktop has
        // made the window active.
        QWidget* focus = the_window->focusWidget();
        const bool first_receiver = focus ? widget == focus : widget == the_window;
        if (!first_receiver) return false;
        const int key = key_code_of(*static_cast<QKeyEvent*>(event));
        if (key < 0) return false;
        run_callback([fn = handler, key] { fn(key); });
        return false;
    }
};

key_watch* the_key_watch = nullptr;  // window thread only

// The page must cover the client area at every size.
void fit_page(page_state& p, QSize needed) {
    if (p.image.width() >= needed.width() && p.image.height() >= needed.height()) return;
    QImage bigger(std::max(needed.width(), p.image.width()),
                  std::max(needed.height(), p.image.height()), QImage::Format_RGB32);
    bigger.fill(Qt::black);
    if (!p.image.isNull()) {
        QPainter painter(&bigger);
        painter.drawImage(0, 0, p.image);
    }
    p.image = std::move(bigger);
}

void page_widget::resizeEvent(QResizeEvent* event) {
    const QSize size = event->size();
    bool changed = false;
    {
        std::lock_guard lock(page_mutex());
        page_state& p = page();
        changed = size.width() != p.width || size.height() != p.height;
        p.width = size.width();
        p.height = size.height();
        fit_page(p, size);
    }
    if (changed && resize_handler && !isMinimized()) {
        auto handler = resize_handler;  // the handler may replace itself
        try {
            handler();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "plotwell: the resize handler failed: %s\n", e.what());
        } catch (...) {
            std::fputs("plotwell: the resize handler failed\n", stderr);
        }
    }
    ++resizes_handled;
}

std::chrono::steady_clock::time_point last_flush;  // window thread only

void flush_now() {
    QRect area;
    {
        std::lock_guard lock(page_mutex());
        area = page().dirty;
        page().dirty = QRect();
        page().flush_queued = false;
    }
    last_flush = std::chrono::steady_clock::now();
    if (the_window && !area.isEmpty()) the_window->update(area);
}

void flush_when_due() {
    const auto due = last_flush + frame_interval;
    const auto now = std::chrono::steady_clock::now();
    if (now >= due || !the_window) {
        flush_now();
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    QTimer::singleShot(wait, the_window, &flush_now);
}

QString sans_serif_family() {
    QFont probe(QStringLiteral("sans-serif"));
    probe.setStyleHint(QFont::SansSerif);
    return QFontInfo(probe).family();
}

}  // namespace

std::mutex& page_mutex() {
    static auto* mutex = new std::mutex;  // drawing may still be called during exit
    return *mutex;
}

page_state& page() {
    static auto* state = new page_state;
    return *state;
}

QWidget* window_widget() { return the_window; }

void schedule_flush() { post_to_gui(&flush_when_due); }

void close_page_for_exit() {
    std::lock_guard lock(page_mutex());
    page().open = false;
}

}  // namespace plotwell::detail

namespace plotwell {

using detail::the_window;

void setapplicationdpiaware() {
    // Under Qt 6 density scaling is always on and done by the library, so the
    // process has nothing to declare.
}

int scaledpi(int n) {
    static std::atomic<double> cached_dpi{0.0};
    double dpi = cached_dpi;
    if (dpi <= 0.0) {
        dpi = 96.0;
        if (detail::start_gui()) {
            detail::call_on_gui([&] {
                if (QScreen* screen = QGuiApplication::primaryScreen())
                    dpi = screen->logicalDotsPerInchY();
            });
        }
        cached_dpi = dpi;
    }
    return static_cast<int>(std::lround(n * dpi / 96.0));
}

int initwindow(int width, int height, std::string_view title, std::optional<int> left,
               std::optional<int> top, bool /*dbflag*/, bool closeflag) {
    if (!detail::start_gui()) return -1;
    width = std::max(width, 1);
    height = std::max(height, 1);
    const QString caption = detail::to_qstring(title).left(detail::max_title_length);
    const long painted_before = detail::repaints;
    int id = -1;
    detail::call_on_gui([&] {
        if (the_window) return;
        QSize page_size(width, height);
        if (QScreen* screen = QGuiApplication::primaryScreen())
            page_size = page_size.expandedTo(screen->virtualSize());
        {
            std::lock_guard lock(detail::page_mutex());
            detail::page_state& p = detail::page();
            p = detail::page_state{};
            p.open = true;
            p.width = width;
            p.height = height;
            detail::fit_page(p, page_size);
            p.viewport = {0, 0, width, height, false};
            p.sans_family = detail::sans_serif_family();
            p.fixed_family = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
        }
        auto* window = new detail::page_widget(closeflag);
        window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                               Qt::WindowCloseButtonHint);
        window->setWindowTitle(caption);
        window->setFixedSize(width, height);
        if (left || top) window->move(left.value_or(0), top.value_or(0));
        the_window = window;
        window->show();
        id = 0;
    });
    if (id < 0) return -1;
    // "Shows" means painted once, so the caller's first drawing lands on a
    // visible window.
    const auto deadline = std::chrono::steady_clock::now() + detail::first_paint_wait;
    while (detail::repaints == painted_before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    detail::register_exit_handler();
    return id;
}

void closegraph() {
    detail::call_on_gui([] {
        if (!the_window) return;
        detail::forget_all_controls();
        {
            std::lock_guard lock(detail::page_mutex());
            detail::page_state& p = detail::page();
            p.open = false;
            p.image = QImage();
            p.dirty = QRect();
        }
        delete the_window;
        the_window = nullptr;
    });
}

bool setwindowlargeicon(const std::string& image_path) {
    const QString path = detail::to_qstring(image_path);
    bool set = false;
    detail::call_on_gui([&] {
        if (!the_window) return;
        const QPixmap picture(path);
        if (picture.isNull()) return;
        the_window->setWindowIcon(QIcon(picture));
        set = true;
    });
    return set;
}

void enableresize(callback handler) {
    detail::call_on_gui([&] {
        if (!the_window) return;
        the_window->resize_handler = std::move(handler);
        if (the_window->resizable) return;
        the_window->resizable = true;
        the_window->setMinimumSize(the_window->minimum);
        the_window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        // Changing the frame's buttons hides a top-level window; show it again.
        the_window->setWindowFlag(Qt::WindowMaximizeButtonHint, true);
        the_window->show();
    });
}

void setminimumwindowsize(int width, int height) {
    detail::call_on_gui([&] {
        if (!the_window) return;
        the_window->minimum = QSize(std::max(width, 1), std::max(height, 1));
        if (!the_window->resizable) return;
        the_window->setMinimumSize(the_window->minimum);
        the_window->resize(the_window->size().expandedTo(the_window->minimum));
    });
}

int getmaxx() {
    std::lock_guard lock(detail::page_mutex());
    return detail::page().open ? detail::page().width - 1 : -1;
}

int getmaxy() {
    std::lock_guard lock(detail::page_mutex());
    return detail::page().open ? detail::page().height - 1 : -1;
}

bool resize_window(int width, int height) {
    bool started = false;
    bool already = false;
    long handled_before = 0;
    detail::call_on_gui([&] {
        if (!the_window || !the_window->resizable) return;
        // A frame cannot be dragged smaller than the minimum.
        width = std::max(width, the_window->minimum.width());
        height = std::max(height, the_window->minimum.height());
        handled_before = detail::resizes_handled;
        already = the_window->size() == QSize(width, height);
        the_window->resize(width, height);
        started = true;
    });
    if (!started) return false;
    if (already) return true;
    const auto deadline = std::chrono::steady_clock::now() + detail::resize_wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (detail::resizes_handled > handled_before && getmaxx() == width - 1 &&
            getmaxy() == height - 1)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

void close_window() {
    detail::call_on_gui([] {
        if (the_window) the_window->close();
    });
}

int turn_wheel(int x, int y, int notches) {
    int result = -1;
    detail::call_on_gui([&] {
        if (!the_window || !the_window->rect().contains(x, y)) return;
        const QPoint at(x, y);
        QWidget* target = the_window->childAt(at);
        if (!target) target = the_window;
        const QPointF local = target->mapFrom(the_window, QPointF(at));
        // A notch is 120 eighths of a degree; turning towards the user is negative.
        QWheelEvent event(local, the_window->mapToGlobal(QPointF(at)), QPoint(), QPoint(0, -120 * notches),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &event);
        result = 1;
    });
    return result;
}

void setkeyhandler(key_callback handler) {
    detail::call_on_gui([&] {
        if (!detail::the_key_watch) {
            detail::the_key_watch = new detail::key_watch;  // lives as long as the application
            QApplication::instance()->installEventFilter(detail::the_key_watch);
        }
        detail::the_key_watch->handler = std::move(handler);
    });
}

int press_key(int key) {
    int result = -1;
    detail::call_on_gui([&] {
        if (!the_window) return;
        QWidget* target = the_window->focusWidget();
        if (!target) target = the_window;
        int qt_key = key;
        QString text(QChar(static_cast<char16_t>(key)));
        if (key == key_escape) qt_key = Qt::Key_Escape;
        else if (key == key_enter) qt_key = Qt::Key_Return, text = QStringLiteral("\r");
        else qt_key = QChar(static_cast<char16_t>(key)).toUpper().unicode();
        QKeyEvent press(QEvent::KeyPress, qt_key, Qt::NoModifier, text);
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, qt_key, Qt::NoModifier, text);
        QApplication::sendEvent(target, &release);
        result = 1;
    });
    return result;
}

std::optional<std::string> hover(int x, int y) {
    std::optional<std::string> shown;
    detail::call_on_gui([&] {
        if (!the_window || !the_window->rect().contains(x, y)) return;
        const QPoint at(x, y);
        QWidget* target = the_window->childAt(at);
        if (!target) target = the_window;
        // What the application sends once the mouse has rested a moment.
        QToolTip::hideText();
        QHelpEvent event(QEvent::ToolTip, target->mapFrom(the_window, at), the_window->mapToGlobal(at));
        QApplication::sendEvent(target, &event);
        // Accepted by the widget (or a parent) that shows a tooltip there.
        if (event.isAccepted() && QToolTip::isVisible() && !QToolTip::text().isEmpty())
            shown = QToolTip::text().toStdString();
        QToolTip::hideText();
    });
    return shown;
}

std::thread::id window_thread_id() { return detail::gui_thread_id(); }

int screen_pixel(int x, int y) {
    int colour = -1;
    detail::call_on_gui([&] {
        if (!the_window || !the_window->rect().contains(x, y)) return;
        QScreen* screen = the_window->screen();
        if (!screen) return;
        const QImage shot = screen->grabWindow(the_window->winId(), x, y, 1, 1).toImage();
        if (shot.isNull()) return;
        colour = detail::from_qrgb(shot.pixel(0, 0));
    });
    return colour;
}

long repaint_count() { return detail::repaints; }

bool save_screenshot(const std::string& path) {
    bool saved = false;
    detail::call_on_gui([&] {
        if (!the_window) return;
        saved = the_window->grab().save(QString::fromStdString(path), "PNG");
    });
    return saved;
}

}  // namespace plotwell
