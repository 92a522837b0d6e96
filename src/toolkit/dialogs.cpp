// Message boxes. A box is always shown by the window thread, in a nested
// event loop, so the window keeps painting and other calls keep being served
// while it is open; the calling thread waits until it is closed.
#include "toolkit/plotwell.h"
#include "toolkit/toolkit_internal.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace plotwell::detail {
namespace {

struct box_caption {
    const char* caption;
    QMessageBox::Icon icon;
    int icon_code;
};

box_caption caption_for(int kind) {
    switch (kind) {
    case 1: return {"Information", QMessageBox::Information, 1};
    case 2: return {"Warning", QMessageBox::Warning, 2};
    case 3: return {"Error", QMessageBox::Critical, 3};
    default: return {"Message", QMessageBox::NoIcon, 0};
    }
}

// Open boxes, innermost last. The widgets are for the window thread only;
// the descriptions are what other threads (tests) may look at.
std::vector<QPointer<QMessageBox>> open_boxes;

struct box_description {
    long serial;
    message_box_info info;
};

struct box_descriptions {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<box_description> open;
    long next_serial = 0;
};

box_descriptions& descriptions() {
    static auto* state = new box_descriptions;
    return *state;
}

}  // namespace

namespace {

// Shows a box with these buttons until it is closed; the button that closed
// it (QMessageBox::NoButton when it was closed otherwise).
int show_box(const box_caption& look, const QString& text, QMessageBox::StandardButtons buttons,
             QMessageBox::StandardButton default_button) {
    // On the heap and guarded: closing the window deletes its children, and
    // a dialog may be deleted while it runs.
    QPointer<QMessageBox> box = new QMessageBox(window_widget());
    box->setWindowTitle(QString::fromLatin1(look.caption));
    box->setIcon(look.icon);
    // Server texts must show as written, never as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    box->setStandardButtons(buttons);
    box->setDefaultButton(default_button);
    box->setWindowModality(Qt::ApplicationModal);
    open_boxes.push_back(box);
    {
        auto& d = descriptions();
        std::lock_guard lock(d.mutex);
        d.open.push_back({d.next_serial++, {look.caption, text.toStdString(), look.icon_code}});
        d.changed.notify_all();
    }
    const int answer = box->exec();
    // Boxes open and close innermost first, as their event loops nest.
    if (const auto found = std::find(open_boxes.begin(), open_boxes.end(), box);
        found != open_boxes.end())
        open_boxes.erase(found);
    delete box.data();
    auto& d = descriptions();
    std::lock_guard lock(d.mutex);
    d.open.pop_back();
    d.changed.notify_all();
    return answer;
}

}  // namespace

void show_message_box(int kind, const QString& text) {
    show_box(caption_for(kind), text, QMessageBox::Ok, QMessageBox::Ok);
}

bool show_question_box(const QString& text) {
    // No is the default: Enter, Escape or the frame's close button change nothing.
    return show_box({"Question", QMessageBox::Question, 4}, text, QMessageBox::Yes | QMessageBox::No,
                    QMessageBox::No) == QMessageBox::Yes;
}

[[noreturn]] void fail_without_window() {
    static const char message[] =
        "Drawing operation was attempted when there was no current window.";
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    if (start_gui()) call_on_gui([] { show_message_box(3, QString::fromLatin1(message)); });
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace plotwell::detail

namespace plotwell {

void dlgmessage(int kind, std::string_view text) {
    if (!detail::start_gui()) return;
    const QString shown = detail::to_qstring(text);
    detail::call_on_gui([&] { detail::show_message_box(kind, shown); });
}

bool dlgquestion(std::string_view text) {
    if (!detail::start_gui()) return false;
    const QString shown = detail::to_qstring(text);
    bool yes = false;
    detail::call_on_gui([&] { yes = detail::show_question_box(shown); });
    return yes;
}

bool answer_message_box(bool yes) {
    bool answered = false;
    long serial = -1;
    detail::call_on_gui([&] {
        if (detail::open_boxes.empty() || detail::open_boxes.back().isNull()) return;
        QAbstractButton* button = detail::open_boxes.back()->button(yes ? QMessageBox::Yes : QMessageBox::No);
        if (!button) return;
        {
            auto& d = detail::descriptions();
            std::lock_guard lock(d.mutex);
            serial = d.open.back().serial;
        }
        button->click();
        answered = true;
    });
    // As in close_message_box: the box is gone once the caller looks again.
    if (answered && !detail::on_gui_thread()) {
        auto& d = detail::descriptions();
        std::unique_lock lock(d.mutex);
        d.changed.wait_for(lock, std::chrono::seconds(5), [&] {
            return std::none_of(d.open.begin(), d.open.end(), [&](const auto& box) { return box.serial == serial; });
        });
    }
    return answered;
}

std::optional<message_box_info> wait_for_message_box(int timeout_ms) {
    auto& d = detail::descriptions();
    std::unique_lock lock(d.mutex);
    if (!d.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return !d.open.empty(); }))
        return std::nullopt;
    return d.open.back().info;
}

bool close_message_box() {
    bool closed = false;
    long serial = -1;
    detail::call_on_gui([&] {
        // A null entry is a box that went with its window and is unwinding.
        if (detail::open_boxes.empty() || detail::open_boxes.back().isNull()) return;
        QMessageBox* box = detail::open_boxes.back();
        {
            auto& d = detail::descriptions();
            std::lock_guard lock(d.mutex);
            serial = d.open.back().serial;  // both lists grow and shrink together here
        }
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->done(0);
        closed = true;
    });
    // The box's event loop ends only after this call has returned to it; wait
    // for that, so the next look at the open boxes no longer sees it.
    if (closed && !detail::on_gui_thread()) {
        auto& d = detail::descriptions();
        std::unique_lock lock(d.mutex);
        d.changed.wait_for(lock, std::chrono::seconds(5), [&] {
            return std::none_of(d.open.begin(), d.open.end(),
                                [&](const auto& box) { return box.serial == serial; });
        });
    }
    return closed;
}

}  // namespace plotwell
