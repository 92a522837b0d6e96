// The window thread. QApplication is created on a thread of the toolkit's
// own rather than the program's main thread: the client's main thread sleeps
// in loop() and runs long operations, and the window must stay responsive
// meanwhile. Qt only asks that every widget lives on the thread that created
// the application, so everything that touches a widget is handed to this
// thread.
//
// At process exit the thread is parked rather than shut down: exit() runs
// Qt's own static destructors in an order we cannot control, and tearing the
// application down after some of them would crash. A parked thread runs
// nothing, so the process can end around it.
//
// exit() runs its handlers and the destructors of function-local statics in
// reverse order of registration, and Qt makes most of its statics lazily,
// the first time it paints. A Qt static made after our exit handler was
// registered is destroyed before the handler parks this thread, and a paint
// in between would use it. So the handler is registered only after Qt has
// made its statics: after a warm-up paint of every kind of control at start,
// and again after the window's first real paint.
#include "toolkit/plotwell.h"
#include "toolkit/toolkit_internal.h"

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QImage>
#include <QImageReader>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QObject>
#include <QPainter>
#include <QPixmapCache>
#include <QPushButton>
#include <QScrollBar>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>

#include <errno.h>  // program_invocation_short_name

namespace plotwell::detail {
namespace {

enum class gui_phase { not_started, starting, running, halted };

// Never destroyed: detached callback threads may still call in while the
// process exits.
struct gui_state {
    std::mutex mutex;
    std::condition_variable changed;
    gui_phase phase = gui_phase::not_started;
    QObject* context = nullptr;  // a call_receiver on the window thread
    std::deque<std::function<void()>> calls;  // waiting for the window thread
    std::thread thread;
    std::thread::id id;
};

gui_state& gui() {
    static auto* state = new gui_state;
    return *state;
}

std::atomic<bool> exiting{false};

QEvent::Type call_event_type() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// Calls for the window thread wait in a queue of our own, under the window
// thread's mutex; a Qt event only wakes the thread to take the next one. So
// the hand-over is ordered by a lock that thread checkers can follow, which
// Qt's own futex-based event queue is not.
class call_receiver final : public QObject {
public:
    bool event(QEvent* event) override;
};

// gui().mutex held.
void post_locked(std::function<void()> fn) {
    auto& g = gui();
    g.calls.push_back(std::move(fn));
    QCoreApplication::postEvent(g.context, new QEvent(call_event_type()));
}

void park_forever() {
    auto& g = gui();
    std::unique_lock lock(g.mutex);
    g.phase = gui_phase::halted;
    g.changed.notify_all();
    std::condition_variable never;
    never.wait(lock, [] { return false; });
}

void stop_at_exit() {
    if (exiting.exchange(true)) return;  // registered more than once
    close_page_for_exit();
    // Running callbacks usually end within microseconds; give them the chance
    // to finish before the program's statics go away under them.
    wait_callbacks_finished(std::chrono::seconds(1));
    if (on_gui_thread()) return;  // exit() called on the window thread itself
    auto& g = gui();
    std::unique_lock lock(g.mutex);
    if (g.phase != gui_phase::running) return;
    post_locked(&park_forever);
    // A window thread stuck in the program's own resize handler never parks;
    // the process ends anyway.
    g.changed.wait_for(lock, std::chrono::seconds(2),
                       [&] { return g.phase == gui_phase::halted; });
    g.thread.detach();
}

bool call_receiver::event(QEvent* event) {
    if (event->type() != call_event_type()) return QObject::event(event);
    std::function<void()> fn;
    {
        auto& g = gui();
        std::lock_guard lock(g.mutex);
        if (g.calls.empty()) return true;
        fn = std::move(g.calls.front());
        g.calls.pop_front();
    }
    // An exception must not unwind through Qt's event loop.
    try {
        fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plotwell: %s\n", e.what());
    } catch (...) {
        std::fputs("plotwell: unknown exception on the window thread\n", stderr);
    }
    return true;
}

// Paints every kind of widget the toolkit uses, off screen, so that Qt makes
// the statics those paints need now rather than later.
void make_qt_statics_now() {
    QWidget probe;
    probe.resize(200, 200);
    new QPushButton(QStringLiteral("Warm-up"), &probe);
    auto* edit = new QLineEdit(&probe);
    edit->setText(QStringLiteral("warm-up"));
    auto* list = new QListWidget(&probe);
    list->addItem(QStringLiteral("\u2713 warm-up"));
    list->setCurrentRow(0);
    new QScrollBar(Qt::Vertical, &probe);
    const QList<QWidget*> children = probe.findChildren<QWidget*>();
    for (int i = 0; i < children.size(); ++i) children[i]->setGeometry(0, i * 40, 120, 30);
    QImage canvas(200, 200, QImage::Format_RGB32);
    probe.render(&canvas);
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Warm-up"), QStringLiteral("warm-up"));
    box.render(&canvas);
    QPainter painter(&canvas);
    painter.setFont(QFont(QStringLiteral("sans-serif")));
    painter.drawText(10, 20, QStringLiteral("warm-up"));
    (void)QImageReader::supportedImageFormats();
}

void gui_main() {
    static int argc = 1;
    static char* argv[] = {program_invocation_short_name, nullptr};
    auto& g = gui();
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    // The pixmap cache is a static that exit() destroys on the exiting
    // thread, and a cache in use keeps a timer on this one, which Qt cannot
    // stop from there. A handful of widgets lose nothing without the cache.
    QPixmapCache::setCacheLimit(0);
    make_qt_statics_now();
    register_exit_handler();
    call_receiver context;
    {
        std::lock_guard lock(g.mutex);
        g.context = &context;
        g.id = std::this_thread::get_id();
        g.phase = gui_phase::running;
    }
    g.changed.notify_all();
    app.exec();
    // Nothing quits the application; reaching here means the event loop was
    // ended from outside. Stop taking calls before the context goes.
    std::lock_guard lock(g.mutex);
    g.context = nullptr;
    g.phase = gui_phase::halted;
    g.changed.notify_all();
}

}  // namespace

bool start_gui() {
    auto& g = gui();
    std::unique_lock lock(g.mutex);
    if (g.phase == gui_phase::not_started) {
        // The windowing library would end the process without a display.
        if (exiting || plotwell::display_problem()) return false;
        g.phase = gui_phase::starting;
        g.thread = std::thread(gui_main);
    }
    g.changed.wait(lock, [&] { return g.phase != gui_phase::starting; });
    return g.phase == gui_phase::running && !exiting;
}

void register_exit_handler() {
    // Each registration runs earlier at exit than everything registered
    // before it; a few are enough to come after Qt's statics.
    static std::atomic<int> registrations{0};
    if (registrations++ < 8) std::atexit(stop_at_exit);
}

bool on_gui_thread() {
    auto& g = gui();
    std::lock_guard lock(g.mutex);
    return g.phase != gui_phase::not_started && g.id == std::this_thread::get_id();
}

std::thread::id gui_thread_id() {
    auto& g = gui();
    std::lock_guard lock(g.mutex);
    return g.id;
}

bool process_exiting() { return exiting; }

bool post_to_gui(std::function<void()> fn) {
    auto& g = gui();
    std::lock_guard lock(g.mutex);
    if (g.phase != gui_phase::running || exiting) return false;
    post_locked(std::move(fn));
    return true;
}

bool call_on_gui(const std::function<void()>& fn) {
    if (on_gui_thread()) {
        fn();
        return true;
    }
    auto& g = gui();
    auto done = std::make_shared<bool>(false);
    const bool queued = post_to_gui([&fn, done] {
        // Marked done even when fn throws, or the caller would wait for ever.
        struct mark_done {
            std::shared_ptr<bool> flag;
            ~mark_done() {
                std::lock_guard lock(gui().mutex);
                *flag = true;
                gui().changed.notify_all();
            }
        } guard{done};
        fn();
    });
    if (!queued) return false;
    // Leaving before fn has run is only safe once the window thread can never
    // run it (halted), because fn refers to the caller's locals.
    std::unique_lock lock(g.mutex);
    g.changed.wait(lock, [&] { return *done || g.phase == gui_phase::halted; });
    return *done;
}

}  // namespace plotwell::detail
