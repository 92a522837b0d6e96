#pragma once
// Private to the toolkit: the window thread, the window record with its page,
// and the hooks the source files use of one another.
#include <QFont>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class QWidget;
class QWheelEvent;

namespace plotwell::detail {

// ---- Window thread (gui_thread.cpp) ---------------------------------------

// Starts the window thread with its QApplication once. False when it cannot
// run any more (the process is ending).
bool start_gui();
bool on_gui_thread();
std::thread::id gui_thread_id();
// Runs fn on the window thread and waits for it; a direct call when already
// there. False when fn did not run because the window thread is not running
// or was halted at process exit. fn may capture the caller's locals by
// reference: the caller only leaves once fn has finished or can never run.
bool call_on_gui(const std::function<void()>& fn);
// (Re-)registers the exit handler that parks the window thread; called once
// Qt has made the statics that a paint needs.
void register_exit_handler();
// Queues fn for the window thread without waiting; false when not running.
bool post_to_gui(std::function<void()> fn);
// True once the process has started to exit: the toolkit then stops drawing
// and delivering events, and calls into the window thread return at once.
bool process_exiting();

// ---- Callback threads (callback_threads.cpp) ------------------------------

// Runs fn on a new short-lived thread of its own.
void run_callback(std::function<void()> fn);
// Waits until no callback is running (not counting the calling thread).
bool wait_callbacks_finished(std::chrono::milliseconds timeout);

// ---- Window record and page (window.cpp, drawing.cpp) ---------------------

struct viewport_rect {
    int left = 0, top = 0, right = 0, bottom = 0;  // window pixels, inclusive
    bool clip = false;
};

struct text_style {
    int font = 0;
    int direction = 0;
    int size = 12;  // character-cell height in pixels
};

// Everything here is guarded by page_mutex(): any thread may draw.
struct page_state {
    bool open = false;         // a window exists
    int width = 0;             // client area
    int height = 0;
    QImage image;              // page 0, at least as large as the screen
    viewport_rect viewport;
    int colour = 0xFFFFFF;
    int bkcolour = 0;
    int fill_pattern = 1;
    int fill_colour = 0xFFFFFF;
    text_style text;
    QPoint position;           // current position, viewport coordinates
    QString sans_family;       // desktop families, looked up on the window thread
    QString fixed_family;
    QRect dirty;               // changed since the last repaint request
    bool flush_queued = false; // a repaint request is on its way
};

std::mutex& page_mutex();
page_state& page();  // lock page_mutex() first

// The window widget; window thread only, null without a window.
QWidget* window_widget();
// Asks the window thread to show the page's dirty area; called after a
// drawing call has released the page lock.
void schedule_flush();
// Ends the process after showing the no-window error.
[[noreturn]] void fail_without_window();
// Stops drawing for good (process exit).
void close_page_for_exit();

// The font a text style selects. Page lock held.
QFont font_for(page_state& p, const text_style& style);

// ---- Controls (controls.cpp) ----------------------------------------------

// Drops every control when the window goes; window thread.
void forget_all_controls();
// Hands a wheel turn over the window (not over a control) to the scroll bar
// whose wheel area holds the point; false when none does. Window thread.
bool forward_wheel(QPoint window_position, const QWheelEvent& event);

// ---- Dialogs (dialogs.cpp) ------------------------------------------------

// Shows a modal message box and returns when it is closed; window thread.
void show_message_box(int kind, const QString& text);
// A Yes/No question; true for Yes.
bool show_question_box(const QString& text);

// ---- Shared helpers --------------------------------------------------------

// Callers may hand over blank-padded buffers; trailing blanks mean nothing.
std::string_view strip_trailing_blanks(std::string_view text);
QString to_qstring(std::string_view utf8);
QColor to_qcolor(int bbggrr);
int from_qrgb(unsigned int rgb);

}  // namespace plotwell::detail
