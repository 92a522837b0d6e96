// Controls: real Qt widgets on the window, named by ids from one table.
//
// Widgets may only be touched on the window thread, so every creation and
// change is handed there (call_on_gui). The table also keeps a copy of what
// callers query (edit box text, list rows, the selection), kept current by
// the widgets' signals, so queries from callback threads answer at once
// without a trip to the window thread. Only the window thread writes the
// table, always under its mutex; other threads read it under the mutex, and
// the window thread may read it without.
//
// The window thread never holds the table mutex while it calls a widget:
// widget calls can emit signals whose handlers take the mutex again.
//
// Ids are handed out in increasing order and never again once freed: a
// callback runs on a thread of its own and may still act on its control's id
// after the control has gone, and that id must then name nothing rather than
// whatever control was created next.
#include "toolkit/plotwell.h"
#include "toolkit/toolkit_internal.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace plotwell::detail {
namespace {

constexpr auto table_wait = std::chrono::milliseconds(5000);
constexpr auto event_table_wait = std::chrono::milliseconds(1000);

struct control_entry {
    control_kind kind = control_kind::button;
    QWidget* widget = nullptr;  // window thread only
    callback on_event;
    scroll_callback on_scroll;
    std::string text;               // edit box contents in the system code page
    std::vector<std::string> rows;  // list box rows, UTF-8
    int selection = -1;
    QRect wheel_area;  // scroll bar: where else the wheel moves it; window thread only
};

// A list box whose type-ahead matches a part of each row that the caller
// chooses, so that rows may begin with marks or blanks.
class keyed_list final : public QListWidget {
public:
    using QListWidget::QListWidget;
    row_key key;  // window thread only

    void keyboardSearch(const QString& search) override {
        if (!key) {
            QListWidget::keyboardSearch(search);
            return;
        }
        // Letters typed in quick succession extend the search; a pause starts anew.
        if (!typed_since_.isValid() || typed_since_.elapsed() > QApplication::keyboardInputInterval())
            typed_.clear();
        typed_since_.restart();
        typed_ += search;
        for (int row = 0; row < count(); ++row) {
            const QString match = QString::fromStdString(key(item(row)->text().toStdString()));
            if (match.startsWith(typed_, Qt::CaseInsensitive)) {
                setCurrentRow(row);
                scrollToItem(item(row));
                return;
            }
        }
    }

private:
    QString typed_;
    QElapsedTimer typed_since_;
};

// An invisible rectangle over the page: it paints nothing, so the page shows
// through, and a click in it (pressed and released inside) is its event.
class area_widget final : public QWidget {
public:
    using QWidget::QWidget;
    std::function<void()> on_click;  // window thread only

protected:
    void mousePressEvent(QMouseEvent* event) override {
        pressed_ = event->button() == Qt::LeftButton;
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
        pressed_ = false;
        event->accept();
        if (click && on_click) on_click();
    }

private:
    bool pressed_ = false;
};

// A lock with a time limit, built on a plain mutex and a condition variable:
// std::timed_mutex waits in pthread_mutex_clocklock, which the thread
// sanitizer cannot follow, and this table is shared by every thread.
class table_mutex {
public:
    void lock() {
        std::unique_lock guard(mutex_);
        released_.wait(guard, [this] { return !held_; });
        held_ = true;
    }

    template <class Rep, class Period>
    bool try_lock_for(std::chrono::duration<Rep, Period> wait) {
        std::unique_lock guard(mutex_);
        if (!released_.wait_for(guard, wait, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }

    void unlock() {
        {
            std::lock_guard guard(mutex_);
            held_ = false;
        }
        released_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

struct control_table {
    table_mutex mutex;
    std::map<int, control_entry> entries;  // by control id
    int next_id = 0;                       // window thread only
};

control_table& table() {
    static auto* state = new control_table;  // callback threads may query during exit
    return *state;
}

using table_lock = std::unique_lock<table_mutex>;

// Empty (not owning) when the table stayed busy for the whole wait.
table_lock lock_table(std::chrono::milliseconds wait) {
    table_lock lock(table().mutex, std::defer_lock);
    (void)lock.try_lock_for(wait);
    return lock;
}

control_entry* find_any(int id) {
    auto& entries = table().entries;
    const auto it = entries.find(id);
    return it == entries.end() ? nullptr : &it->second;
}

// The control `id` if it is of `kind`. Table mutex held, or window thread.
control_entry* find(int id, control_kind kind) {
    control_entry* entry = find_any(id);
    return entry && entry->kind == kind ? entry : nullptr;
}

int current_selection(const QListWidget* list) {
    const auto selected = list->selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

// The rows in view, whole or in part: first and last; -1 for an empty list.
std::pair<int, int> shown_rows(const QListWidget* list) {
    if (list->count() == 0) return {-1, -1};
    const QWidget* view = list->viewport();
    const QModelIndex first = list->indexAt(QPoint(1, 1));
    const QModelIndex last = list->indexAt(QPoint(1, std::max(view->height() - 1, 1)));
    return {first.isValid() ? first.row() : 0, last.isValid() ? last.row() : list->count() - 1};
}

// ---- Events, on the window thread ----

void button_event(int id, QWidget* widget) {
    callback fn;
    {
        auto lock = lock_table(event_table_wait);
        if (!lock) return;  // tables busy too long: the event is dropped
        control_entry* entry = find(id, control_kind::button);
        if (!entry || entry->widget != widget) return;
        fn = entry->on_event;
    }
    run_callback(std::move(fn));
}

void selection_event(int id, QListWidget* list) {
    const int selection = current_selection(list);
    callback fn;
    {
        auto lock = lock_table(event_table_wait);
        if (!lock) return;
        control_entry* entry = find(id, control_kind::listbox);
        if (!entry || entry->widget != list) return;
        entry->selection = selection;
        fn = entry->on_event;
    }
    run_callback(std::move(fn));
}

void area_event(int id, QWidget* widget) {
    callback fn;
    {
        auto lock = lock_table(event_table_wait);
        if (!lock) return;
        control_entry* entry = find(id, control_kind::area);
        if (!entry || entry->widget != widget) return;
        fn = entry->on_event;
    }
    run_callback(std::move(fn));
}

void scroll_event(int id, QScrollBar* bar, int position) {
    scroll_callback fn;
    {
        auto lock = lock_table(event_table_wait);
        if (!lock) return;
        control_entry* entry = find(id, control_kind::scrollbar);
        if (!entry || entry->widget != bar) return;
        fn = entry->on_scroll;
    }
    if (fn) run_callback([fn = std::move(fn), position] { fn(position); });
}

void text_event(int id, QLineEdit* box) {
    const std::string text = box->text().toLocal8Bit().toStdString();
    auto lock = lock_table(table_wait);
    if (!lock) return;
    control_entry* entry = find(id, control_kind::textbox);
    if (entry && entry->widget == box) entry->text = text;
}

// ---- Creation, removal, change ----

std::optional<QFont> creation_font() {
    std::lock_guard lock(page_mutex());
    if (!page().open) return std::nullopt;
    return font_for(page(), page().text);
}

// Makes the widget on the window thread and files it under a new id, one
// never handed out before. make(parent, id) builds and connects the widget.
template <class Make>
int create_control(control_kind kind, QRect geometry, Make make, callback on_event = {},
                   scroll_callback on_scroll = {}) {
    const std::optional<QFont> font = creation_font();
    if (!font) return -1;
    int id = -1;
    call_on_gui([&] {
        QWidget* parent = window_widget();
        if (!parent) return;
        auto& state = table();
        // Past the last int there is no id left that was never used.
        if (state.next_id == std::numeric_limits<int>::max()) return;
        const int new_id = state.next_id;
        QWidget* widget = make(parent, new_id);
        widget->setFont(*font);
        widget->setGeometry(geometry);
        {
            auto lock = lock_table(table_wait);
            if (!lock) {
                delete widget;
                return;
            }
            control_entry entry;
            entry.kind = kind;
            entry.widget = widget;
            entry.on_event = std::move(on_event);
            entry.on_scroll = std::move(on_scroll);
            state.entries.emplace(new_id, std::move(entry));
            ++state.next_id;
        }
        widget->show();
        id = new_id;
    });
    return id;
}

void remove_control(int id, control_kind kind) {
    call_on_gui([&] {
        control_entry* entry = find(id, kind);
        if (!entry) return;
        QWidget* widget = entry->widget;
        {
            auto lock = lock_table(table_wait);
            if (!lock) return;
            table().entries.erase(id);
        }
        // Hidden first, so nothing stale stays on screen; the parent repaints
        // the page where it was.
        widget->hide();
        delete widget;
    });
}

// Runs change(widget) on the window thread when `id` names a control of `kind`.
template <class Widget, class Change>
void change_control(int id, control_kind kind, Change change) {
    call_on_gui([&] {
        if (control_entry* entry = find(id, kind)) change(static_cast<Widget*>(entry->widget));
    });
}

QRect window_rect(int left, int top, int width, int height) {
    return QRect(left, top, std::max(width, 0), std::max(height, 0));
}

std::string cut(const std::string& text, std::size_t capacity) {
    return text.substr(0, std::min(capacity, text.size()));
}

}  // namespace

bool forward_wheel(QPoint window_position, const QWheelEvent& event) {
    for (auto& [id, slot] : table().entries) {
        if (slot.kind != control_kind::scrollbar || !slot.wheel_area.contains(window_position)) continue;
        QWidget* bar = slot.widget;
        const QPointF local = bar->mapFrom(bar->parentWidget(), event.position());
        QWheelEvent moved(local, event.globalPosition(), event.pixelDelta(), event.angleDelta(),
                          event.buttons(), event.modifiers(), event.phase(), event.inverted());
        QApplication::sendEvent(bar, &moved);
        return true;
    }
    return false;
}

void forget_all_controls() {
    // The widgets go with the window that owns them. No time limit here:
    // entries left behind would point at deleted widgets.
    std::lock_guard lock(table().mutex);
    table().entries.clear();
}

}  // namespace plotwell::detail

namespace plotwell {

using detail::control_entry;
using detail::find;
using detail::lock_table;
using detail::table_wait;

// ---- Buttons ----

int createbutton(int left, int top, int width, int height, std::string_view caption,
                 callback on_click) {
    const QString text = detail::to_qstring(caption);
    return detail::create_control(
        control_kind::button, detail::window_rect(left, top, width, height),
        [&](QWidget* parent, int id) {
            auto* button = new QPushButton(text, parent);
            QObject::connect(button, &QPushButton::clicked, button,
                             [id, button] { detail::button_event(id, button); });
            return button;
        },
        std::move(on_click));
}

void removebutton(int id) { detail::remove_control(id, control_kind::button); }

void enablebutton(int id, bool enabled) {
    detail::change_control<QPushButton>(id, control_kind::button,
                                        [&](QPushButton* b) { b->setEnabled(enabled); });
}

void setbuttontext(int id, std::string_view caption) {
    const QString text = detail::to_qstring(caption);
    detail::change_control<QPushButton>(id, control_kind::button,
                                        [&](QPushButton* b) { b->setText(text); });
}

void setbuttonposition(int id, int left, int top, int width, int height) {
    detail::change_control<QPushButton>(id, control_kind::button, [&](QPushButton* b) {
        b->setGeometry(detail::window_rect(left, top, width, height));
    });
}

// ---- Edit boxes ----

int createtextbox(int left, int top, int width, int height) {
    return detail::create_control(control_kind::textbox,
                                  detail::window_rect(left, top, width, height),
                                  [](QWidget* parent, int id) {
                                      auto* box = new QLineEdit(parent);
                                      box->setFrame(true);
                                      box->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
                                      QObject::connect(box, &QLineEdit::textChanged, box,
                                                       [id, box] { detail::text_event(id, box); });
                                      return box;
                                  });
}

void removetextbox(int id) { detail::remove_control(id, control_kind::textbox); }

int gettextboxcontents(int id, std::string& text, std::size_t capacity) {
    text.clear();
    auto lock = lock_table(table_wait);
    if (!lock) return -1;
    const control_entry* entry = find(id, control_kind::textbox);
    if (!entry) return -1;
    text = detail::cut(entry->text, capacity);
    return static_cast<int>(text.size());
}

void settextboxcontents(int id, std::string_view text) {
    const QString contents = detail::to_qstring(text);
    detail::change_control<QLineEdit>(id, control_kind::textbox,
                                      [&](QLineEdit* box) { box->setText(contents); });
}

void settextboxmasked(int id, bool masked) {
    detail::change_control<QLineEdit>(id, control_kind::textbox, [&](QLineEdit* box) {
        box->setEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
    });
}

// ---- List boxes ----

int createlistbox(int left, int top, int width, int height, callback on_selection_change) {
    return detail::create_control(
        control_kind::listbox, detail::window_rect(left, top, width, height),
        [](QWidget* parent, int id) {
            auto* list = new detail::keyed_list(parent);
            list->setSelectionMode(QAbstractItemView::SingleSelection);
            list->setSortingEnabled(false);
            // One row height for all: a long list is laid out without
            // measuring every row.
            list->setUniformItemSizes(true);
            QObject::connect(list, &QListWidget::itemSelectionChanged, list,
                             [id, list] { detail::selection_event(id, list); });
            return list;
        },
        std::move(on_selection_change));
}

void removelistbox(int id) { detail::remove_control(id, control_kind::listbox); }

int insertlistboxentry(int id, int position, std::string_view text) {
    const std::string row(detail::strip_trailing_blanks(text));
    const QString shown = QString::fromStdString(row);
    int inserted = -1;
    detail::call_on_gui([&] {
        control_entry* entry = find(id, control_kind::listbox);
        if (!entry) return;
        auto* list = static_cast<QListWidget*>(entry->widget);
        const int count = list->count();
        if (position < -1 || position > count) return;
        const int at = position == -1 ? count : position;
        list->insertItem(at, shown);
        const int selection = detail::current_selection(list);  // rows above it move it
        auto lock = lock_table(table_wait);
        if (!lock) {
            delete list->takeItem(at);  // keep the widget and the table alike
            return;
        }
        entry->rows.insert(entry->rows.begin() + at, row);
        entry->selection = selection;
        inserted = at;
    });
    return inserted;
}

int insertlistboxentries(int id, const std::vector<std::string>& rows) {
    // The texts are made here, so the window thread only files them.
    std::vector<std::string> kept;
    kept.reserve(rows.size());
    QStringList shown;
    shown.reserve(static_cast<qsizetype>(rows.size()));
    for (const auto& row : rows) {
        kept.emplace_back(detail::strip_trailing_blanks(row));
        shown.push_back(QString::fromStdString(kept.back()));
    }
    int inserted = -1;
    detail::call_on_gui([&] {
        control_entry* entry = find(id, control_kind::listbox);
        if (!entry) return;
        auto* list = static_cast<QListWidget*>(entry->widget);
        const int at = list->count();
        list->insertItems(at, shown);
        auto lock = lock_table(table_wait);
        if (!lock) {
            while (list->count() > at) delete list->takeItem(list->count() - 1);
            return;
        }
        entry->rows.insert(entry->rows.end(), std::make_move_iterator(kept.begin()),
                           std::make_move_iterator(kept.end()));
        inserted = static_cast<int>(shown.size());
    });
    return inserted;
}

void setlistboxtypeahead(int id, row_key key) {
    detail::change_control<detail::keyed_list>(id, control_kind::listbox,
                                               [&](detail::keyed_list* list) { list->key = std::move(key); });
}

int getlistboxselection(int id) {
    auto lock = lock_table(table_wait);
    if (!lock) return -1;
    const control_entry* entry = find(id, control_kind::listbox);
    return entry ? entry->selection : -1;
}

int setlistboxselection(int id, int row) {
    int result = -1;
    detail::change_control<QListWidget>(id, control_kind::listbox, [&](QListWidget* list) {
        if (row < -1 || row >= list->count()) return;
        if (row == -1) {
            list->clearSelection();
        } else {
            list->setCurrentRow(row);
            list->scrollToItem(list->item(row), QAbstractItemView::EnsureVisible);
        }
        result = 1;
    });
    return result;
}

int getlistboxtoprow(int id) {
    int row = -1;
    detail::change_control<QListWidget>(id, control_kind::listbox,
                                        [&](QListWidget* list) { row = std::max(detail::shown_rows(list).first, 0); });
    return row;
}

void setlistboxtoprow(int id, int row) {
    detail::change_control<QListWidget>(id, control_kind::listbox, [&](QListWidget* list) {
        if (list->count() == 0) return;
        list->scrollToItem(list->item(std::clamp(row, 0, list->count() - 1)), QAbstractItemView::PositionAtTop);
    });
}

int getlistboxtext(int id, int row, std::string& text, std::size_t capacity) {
    text.clear();
    auto lock = lock_table(table_wait);
    if (!lock) return -1;
    const control_entry* entry = find(id, control_kind::listbox);
    if (!entry || row < 0 || static_cast<std::size_t>(row) >= entry->rows.size()) return -1;
    text = detail::cut(entry->rows[static_cast<std::size_t>(row)], capacity);
    return 1;
}

void setlistboxposition(int id, int left, int top, int width, int height) {
    detail::change_control<QListWidget>(id, control_kind::listbox, [&](QListWidget* list) {
        list->setGeometry(detail::window_rect(left, top, width, height));
    });
}

// ---- Scroll bars ----

int createscrollbar(int left, int top, int width, int height, int kind, scroll_callback on_move) {
    const Qt::Orientation orientation = kind == 1 ? Qt::Vertical : Qt::Horizontal;
    return detail::create_control(
        control_kind::scrollbar, detail::window_rect(left, top, width, height),
        [&](QWidget* parent, int id) {
            auto* bar = new QScrollBar(orientation, parent);
            bar->setRange(0, 100);
            // Until the caller says what a page is, the trough does nothing.
            bar->setSingleStep(1);
            bar->setPageStep(0);
            QObject::connect(bar, &QScrollBar::valueChanged, bar, [id, bar](int position) {
                detail::scroll_event(id, bar, position);
            });
            return bar;
        },
        {}, std::move(on_move));
}

void setscrollrange(int id, int minimum, int maximum) {
    detail::change_control<QScrollBar>(id, control_kind::scrollbar, [&](QScrollBar* bar) {
        // A range set by the program is not a move by the user.
        const QSignalBlocker quiet(bar);
        bar->setRange(minimum, maximum);
    });
}

void setscrollsteps(int id, int line, int page) {
    detail::change_control<QScrollBar>(id, control_kind::scrollbar, [&](QScrollBar* bar) {
        bar->setSingleStep(std::max(line, 1));
        bar->setPageStep(std::max(page, 0));
    });
}

void setscrollwheelarea(int id, int left, int top, int right, int bottom) {
    detail::call_on_gui([&] {
        if (control_entry* entry = find(id, control_kind::scrollbar))
            entry->wheel_area = QRect(QPoint(left, top), QPoint(right, bottom));
    });
}

void removescrollbar(int id) { detail::remove_control(id, control_kind::scrollbar); }

// ---- Areas ----

int createarea(int left, int top, int width, int height, std::string_view tooltip, callback on_click) {
    const QString tip = detail::to_qstring(tooltip);
    return detail::create_control(
        control_kind::area, detail::window_rect(left, top, width, height),
        [&](QWidget* parent, int id) {
            auto* area = new detail::area_widget(parent);
            area->setToolTip(tip);
            area->on_click = [id, area] { detail::area_event(id, area); };
            return area;
        },
        std::move(on_click));
}

void setareatooltip(int id, std::string_view tooltip) {
    const QString tip = detail::to_qstring(tooltip);
    detail::change_control<QWidget>(id, control_kind::area, [&](QWidget* area) { area->setToolTip(tip); });
}

void setareaposition(int id, int left, int top, int width, int height) {
    detail::change_control<QWidget>(id, control_kind::area, [&](QWidget* area) {
        area->setGeometry(detail::window_rect(left, top, width, height));
    });
}

void removearea(int id) { detail::remove_control(id, control_kind::area); }

// ---- Driving the controls as a user would ----

int click_button(int id) {
    int result = -1;
    detail::change_control<QPushButton>(id, control_kind::button, [&](QPushButton* b) {
        result = b->isEnabled() ? 1 : 0;
        if (result == 1) b->click();
    });
    return result;
}

int select_list_row(int id, int row) {
    int result = -1;
    detail::change_control<QListWidget>(id, control_kind::listbox, [&](QListWidget* list) {
        if (row < -1 || row >= list->count()) return;
        if (row == -1)
            list->clearSelection();
        else
            list->setCurrentRow(row);
        result = 1;
    });
    return result;
}

int move_scrollbar(int id, int position) {
    int result = -1;
    detail::change_control<QScrollBar>(id, control_kind::scrollbar, [&](QScrollBar* bar) {
        bar->setValue(position);
        result = bar->value();
    });
    return result;
}

int type_into_textbox(int id, std::string_view text) {
    int result = -1;
    const QString typed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    detail::change_control<QLineEdit>(id, control_kind::textbox, [&](QLineEdit* box) {
        box->insert(typed);
        result = 1;
    });
    return result;
}

int type_into_listbox(int id, std::string_view text) {
    int result = -1;
    const QString typed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    detail::change_control<QListWidget>(id, control_kind::listbox, [&](QListWidget* list) {
        list->setFocus(Qt::OtherFocusReason);
        for (const QChar c : typed) {
            // Printable ASCII keys have the code of their capital character.
            QKeyEvent press(QEvent::KeyPress, c.toUpper().unicode(), Qt::NoModifier, QString(c));
            QApplication::sendEvent(list, &press);
            QKeyEvent release(QEvent::KeyRelease, c.toUpper().unicode(), Qt::NoModifier, QString(c));
            QApplication::sendEvent(list, &release);
        }
        result = 1;
    });
    return result;
}

int click_scrollbar(int id, int x, int y) {
    int result = -1;
    detail::change_control<QScrollBar>(id, control_kind::scrollbar, [&](QScrollBar* bar) {
        const QPointF local(x, y);
        const QPointF global = bar->mapToGlobal(local);
        QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(bar, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(bar, &release);
        result = 1;
    });
    return result;
}

int click_area(int id) {
    int result = -1;
    detail::change_control<QWidget>(id, control_kind::area, [&](QWidget* area) {
        const QPointF local(area->width() / 2.0, area->height() / 2.0);
        const QPointF global = area->mapToGlobal(local);
        QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(area, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(area, &release);
        result = 1;
    });
    return result;
}

std::optional<control_info> get_control_info(int id) {
    std::optional<control_info> info;
    detail::call_on_gui([&] {
        const control_entry* entry = detail::find_any(id);
        if (!entry) return;
        const QWidget* widget = entry->widget;
        control_info out;
        out.kind = entry->kind;
        const QRect geometry = widget->geometry();
        out.left = geometry.left();
        out.top = geometry.top();
        out.width = geometry.width();
        out.height = geometry.height();
        out.enabled = widget->isEnabled();
        out.visible = widget->isVisible();
        out.font_family = QFontInfo(widget->font()).family().toStdString();
        out.font_cell_height = QFontMetrics(widget->font()).height();
        out.tooltip = widget->toolTip().toStdString();
        switch (entry->kind) {
        case control_kind::button:
            out.text = static_cast<const QPushButton*>(widget)->text().toStdString();
            break;
        case control_kind::textbox:
            out.text = static_cast<const QLineEdit*>(widget)->text().toStdString();
            out.shown_text = static_cast<const QLineEdit*>(widget)->displayText().toStdString();
            break;
        case control_kind::listbox: {
            const auto* list = static_cast<const QListWidget*>(widget);
            for (int row = 0; row < list->count(); ++row)
                out.rows.push_back(list->item(row)->text().toStdString());
            out.selection = detail::current_selection(list);
            std::tie(out.first_shown_row, out.last_shown_row) = detail::shown_rows(list);
            break;
        }
        case control_kind::area:
            break;
        case control_kind::scrollbar: {
            const auto* bar = static_cast<const QScrollBar*>(widget);
            out.minimum = bar->minimum();
            out.maximum = bar->maximum();
            out.position = bar->value();
            out.vertical = bar->orientation() == Qt::Vertical;
            break;
        }
        }
        info = std::move(out);
    });
    return info;
}

}  // namespace plotwell
