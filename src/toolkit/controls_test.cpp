// Controls as real widgets: ids, queries, events and their threads. The
// controls are driven through the real widgets on the window thread.
#include "toolkit/plotwell.h"
#include "toolkit/test_window.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <QImage>
#include <QString>
#include <thread>

using namespace std::chrono_literals;
using toolkit_testing::callback_probe;

namespace {

class controls : public ::testing::Test {
protected:
    // Each test gets a freshly opened test window, so every control it creates has a window to
    // live on; the fixture-free test at the end shows that creation fails once the window is
    // closed.
    void SetUp() override { toolkit_testing::open_test_window(); }
    // Teardown fails the test if callback threads still run after the wait, so a callback left
    // blocked on a promise shows up here instead of leaking into the next test.
    void TearDown() override { EXPECT_TRUE(plotwell::wait_for_callbacks(5000)); }
};

// Raw UTF-8 byte strings, so rows built from them check that multi-byte characters pass through
// the list as the same bytes.
const char check_mark[] = "\xE2\x9C\x93";  // U+2713
const char up_arrow[] = "\xE2\x86\x91";    // U+2191

// Removal has to tolerate stale, invalid and wrong-kind ids: the list box, scroll bar and text box
// removers given a button's id must leave the button alone, so removal checks the kind as well as
// the id.
TEST_F(controls, removing_a_control_twice_or_id_minus_one_does_nothing) {
    const int keep = plotwell::createbutton(5, 5, 100, 24, "Keep", {});
    const int gone = plotwell::createbutton(5, 35, 100, 24, "Gone", {});
    ASSERT_GE(keep, 0);
    ASSERT_GE(gone, 0);
    plotwell::removebutton(gone);
    // get_control_info tests false once the id names nothing, which is how later checks tell a
    // control is gone.
    EXPECT_FALSE(plotwell::get_control_info(gone));
    // A second removal of the same id must do nothing rather than fail or reach another control.
    plotwell::removebutton(gone);
    plotwell::removebutton(-1);
    plotwell::removelistbox(keep);  // names a button, not a list box
    plotwell::removescrollbar(keep);
    plotwell::removetextbox(keep);
    // After all the wrong-kind removals the button is still there, visible and with its caption.
    const auto kept = plotwell::get_control_info(keep);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->visible);
    EXPECT_EQ(kept->text, "Keep");
    plotwell::removebutton(keep);
}

// Freed ids are not recycled, even across kinds: b, freed as a text box, must not come back as the
// list box's id.
TEST_F(controls, a_freed_id_is_never_handed_out_again_by_any_kind) {
    const int a = plotwell::createbutton(5, 5, 80, 24, "a", {});
    const int b = plotwell::createtextbox(5, 35, 80, 24);
    const int c = plotwell::createbutton(5, 65, 80, 24, "c", {});
    ASSERT_GE(a, 0);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    plotwell::removetextbox(b);
    const int list = plotwell::createlistbox(100, 5, 100, 100, {});
    ASSERT_GE(list, 0);
    for (int id : {a, b, c}) EXPECT_NE(list, id);
    EXPECT_FALSE(plotwell::get_control_info(b)) << "the freed id names nothing";
    ASSERT_TRUE(plotwell::get_control_info(list));
    // The info also reports the kind, so a query on an id alone tells what the control is.
    EXPECT_EQ(plotwell::get_control_info(list)->kind, plotwell::control_kind::listbox);
    for (int id : {a, c}) plotwell::removebutton(id);
    plotwell::removelistbox(list);
}

// A button's callback runs on a thread of its own and may act on its id after
// the main thread has removed the button and built the next screen: the id
// must not reach the new screen's controls.
TEST_F(controls, a_callback_that_outlives_its_button_cannot_touch_the_next_control) {
    // Two promises hand control back and forth: clicked tells the test the callback has started,
    // removed tells the callback that the old button is gone and the new one exists.
    std::promise<void> clicked, removed;
    // A shared future lets the lambda capture it by value and wait on its own copy.
    auto removed_done = removed.get_future().share();
    int old_id = -1;
    // old_id is captured by reference because createbutton returns the id only after the lambda
    // exists; the callback reads it when it runs, after the assignment.
    old_id = plotwell::createbutton(5, 5, 100, 24, "Old", [&clicked, &old_id, removed_done] {
        const int id = old_id;  // the id the callback was written for
        clicked.set_value();
        // Holds the callback thread until the screen has been replaced, so the three stale calls
        // below land after the new button exists.
        removed_done.wait();
        // Each of these names the old id; if that id had been handed to the new button it would
        // end up captioned "Stale", disabled and removed.
        plotwell::setbuttontext(id, "Stale");
        plotwell::enablebutton(id, false);
        plotwell::removebutton(id);
    });
    ASSERT_GE(old_id, 0);
    // A result of 1 means the click was delivered; the callback runs later on its own thread,
    // hence the wait on the next line.
    ASSERT_EQ(plotwell::click_button(old_id), 1);
    // A bounded wait, so a callback that never starts fails the test instead of hanging it.
    ASSERT_EQ(clicked.get_future().wait_for(5s), std::future_status::ready);
    // The next screen: the old button goes, a new one comes.
    plotwell::removebutton(old_id);
    // The new button sits where the old one was, as a following screen would place it.
    const int new_id = plotwell::createbutton(5, 5, 100, 24, "New", {});
    ASSERT_GE(new_id, 0);
    removed.set_value();
    // Waits for the callback to finish its stale calls before the new button is inspected.
    ASSERT_TRUE(plotwell::wait_for_callbacks(5000));
    const auto info = plotwell::get_control_info(new_id);
    ASSERT_TRUE(info) << "the callback removed the new button";
    EXPECT_EQ(info->text, "New");
    EXPECT_TRUE(info->enabled);
    plotwell::removebutton(new_id);
}

// Queries given -1, a removed id or an id never issued return -1, and setters given one do
// nothing.
TEST_F(controls, ids_that_name_no_control_are_ignored_and_queries_answer_minus_one) {
    const int box = plotwell::createtextbox(5, 120, 100, 24);
    // The box holds known text before the loop, so it can be shown that none of the setters in the
    // loop reached it.
    plotwell::settextboxcontents(box, "untouched");
    const int stale = plotwell::createlistbox(5, 5, 100, 100, {});
    plotwell::removelistbox(stale);
    // Starts non-empty to show that a failed getlistboxtext clears its output string rather than
    // leaving the old value.
    std::string text = "previous";
    for (int id : {-1, stale, 100000}) {
        EXPECT_EQ(plotwell::getlistboxselection(id), -1) << id;
        EXPECT_EQ(plotwell::getlistboxtext(id, 0, text), -1) << id;
        EXPECT_EQ(text, "");
        EXPECT_EQ(plotwell::insertlistboxentry(id, -1, "row"), -1) << id;
        EXPECT_EQ(plotwell::click_button(id), -1) << id;
        plotwell::enablebutton(id, false);
        plotwell::setbuttontext(id, "x");
        plotwell::setscrollrange(id, 0, 5);
    }
    // An id of another kind is no edit box.
    const int button = plotwell::createbutton(5, 150, 80, 24, "b", {});
    // Kind is checked too: a text box query on a button fails, as does a list query on a text box.
    EXPECT_EQ(plotwell::gettextboxcontents(button, text), -1);
    EXPECT_EQ(plotwell::getlistboxselection(box), -1);
    // On success the result is the character count, 9 for "untouched".
    EXPECT_EQ(plotwell::gettextboxcontents(box, text), 9);
    EXPECT_EQ(text, "untouched");
    plotwell::removebutton(button);
    plotwell::removetextbox(box);
}

// Inserting rows never fires the handler; only a change of selection does, including a change to
// no selection.
TEST_F(controls, list_keeps_insertion_order_and_reports_its_selection) {
    auto probe = callback_probe::make();
    const int list = plotwell::createlistbox(120, 32, 400, 200, probe->on_event());
    ASSERT_GE(list, 0);
    EXPECT_EQ(plotwell::getlistboxselection(list), -1) << "nothing selected yet";

    const std::string marked = std::string(check_mark) + " alpha - 1.0";
    const std::string upgradable = std::string(up_arrow) + " gamma - 1.0 (Available: 1.1)";
    // insertlistboxentry returns the index the row landed at; -1 appends, so the first three rows
    // get 0, 1 and 2.
    EXPECT_EQ(plotwell::insertlistboxentry(list, -1, marked), 0);
    EXPECT_EQ(plotwell::insertlistboxentry(list, -1, "   zeta - 2.0"), 1);
    EXPECT_EQ(plotwell::insertlistboxentry(list, -1, upgradable), 2);
    // Inserting at 1 puts beta before zeta and returns 1; zeta moves to 2 and the upgradable row
    // to 3.
    EXPECT_EQ(plotwell::insertlistboxentry(list, 1, "   beta - 2.0"), 1);
    // With four rows, index 9 lies past the end and the call fails instead of appending.
    EXPECT_EQ(plotwell::insertlistboxentry(list, 9, "beyond the end"), -1);
    EXPECT_EQ(plotwell::getlistboxselection(list), -1);
    EXPECT_EQ(probe->calls(), 0) << "inserting rows is no selection change";

    // The widget shows the marks as characters, in insertion order.
    const auto info = plotwell::get_control_info(list);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->rows,
              (std::vector<std::string>{marked, "   beta - 2.0", "   zeta - 2.0", upgradable}));

    // select_list_row acts as a user selecting the row; it returns 1 once delivered, and the
    // handler runs asynchronously, hence wait_for_calls.
    ASSERT_EQ(plotwell::select_list_row(list, 0), 1);
    EXPECT_EQ(plotwell::getlistboxselection(list), 0) << "the first row is 0";
    ASSERT_TRUE(probe->wait_for_calls(1));
    std::string row;
    EXPECT_EQ(plotwell::getlistboxtext(list, 0, row), 1);
    EXPECT_EQ(row, marked);
    // The first byte is that of check_mark, so the row comes back as the same UTF-8 bytes.
    EXPECT_EQ(static_cast<unsigned char>(row[0]), 0xE2);
    // The optional last argument caps the bytes copied: 6 gives the three bytes of up_arrow plus "
    // ga".
    EXPECT_EQ(plotwell::getlistboxtext(list, 3, row, 6), 1);
    EXPECT_EQ(row, std::string(up_arrow) + " ga");
    // Four rows are numbered 0 to 3, so 4 fails.
    EXPECT_EQ(plotwell::getlistboxtext(list, 4, row), -1);

    // A row inserted above the selection moves it.
    plotwell::insertlistboxentry(list, 0, "   aardvark - 0.1");
    EXPECT_EQ(plotwell::getlistboxselection(list), 1);

    ASSERT_EQ(plotwell::select_list_row(list, 3), 1);
    ASSERT_TRUE(probe->wait_for_calls(2));
    EXPECT_EQ(plotwell::getlistboxselection(list), 3);
    // Selecting -1 clears the selection, and that still counts as a change, so the handler runs a
    // third time.
    ASSERT_EQ(plotwell::select_list_row(list, -1), 1);
    ASSERT_TRUE(probe->wait_for_calls(3));
    EXPECT_EQ(plotwell::getlistboxselection(list), -1);
    plotwell::removelistbox(list);
}

// insertlistboxentries appends a whole vector after the existing rows and returns how many it
// added.
TEST_F(controls, a_long_list_fills_in_one_call_after_the_rows_it_has) {
    auto probe = callback_probe::make();
    const int list = plotwell::createlistbox(120, 32, 400, 200, probe->on_event());
    ASSERT_GE(list, 0);
    ASSERT_EQ(plotwell::insertlistboxentry(list, -1, "   first - 1.0"), 0);
    // A selection exists before the bulk insert, so the test can show that appending neither moves
    // it nor runs the handler again.
    ASSERT_EQ(plotwell::select_list_row(list, 0), 1);
    ASSERT_TRUE(probe->wait_for_calls(1));

    std::vector<std::string> many;
    // Each row carries trailing blanks, which the list is expected to drop.
    for (int k = 0; k < 10000; ++k) many.push_back("   package-" + std::to_string(k) + " - 1.0   ");
    // Index 5000 of the vector lands at row 5001, because row 0 already holds "first".
    many[5000] = std::string(check_mark) + " marked - 2.0";
    EXPECT_EQ(plotwell::insertlistboxentries(list, many), 10000);
    // An empty vector adds nothing and returns 0 rather than failing.
    EXPECT_EQ(plotwell::insertlistboxentries(list, {}), 0);
    EXPECT_EQ(plotwell::insertlistboxentries(-1, many), -1);

    const auto info = plotwell::get_control_info(list);
    ASSERT_TRUE(info);
    // One existing row plus 10000 appended.
    ASSERT_EQ(info->rows.size(), 10001u);
    EXPECT_EQ(info->rows[1], "   package-0 - 1.0") << "trailing blanks dropped";
    EXPECT_EQ(info->rows[5001], std::string(check_mark) + " marked - 2.0");
    EXPECT_EQ(info->rows[10000], "   package-9999 - 1.0");
    std::string row;
    EXPECT_EQ(plotwell::getlistboxtext(list, 10000, row), 1);
    EXPECT_EQ(row, "   package-9999 - 1.0");
    EXPECT_EQ(plotwell::getlistboxselection(list), 0) << "appending keeps the selection";
    // Still only the single call from the earlier selection.
    EXPECT_EQ(probe->calls(), 1);
    ASSERT_EQ(plotwell::select_list_row(list, 10000), 1);
    EXPECT_EQ(plotwell::getlistboxselection(list), 10000);
    plotwell::removelistbox(list);
}

TEST_F(controls, typing_into_a_list_selects_the_first_row_whose_key_starts_with_the_letters) {
    auto probe = callback_probe::make();
    const int list = plotwell::createlistbox(120, 32, 400, 200, probe->on_event());
    ASSERT_GE(list, 0);
    for (const std::string& row : std::vector<std::string>{"   alpha - 1.0", std::string(check_mark) + " beta - 1.0",
                                                            "   beta-tools - 1.0", "   gamma - 1.0"})
        plotwell::insertlistboxentry(list, -1, row);
    // The key skips the mark or the blanks at the start.
    plotwell::setlistboxtypeahead(list, [](std::string_view row) {
        // The key runs from the first non-blank after the first space up to " - ": for "   alpha -
        // 1.0" the first space is at 0, the name starts at 3, " - " is at 8, giving "alpha"; for
        // the marked row the space follows the mark's three bytes, giving "beta".
        const auto start = row.find(' ');
        const auto name = row.find_first_not_of(' ', start);
        return std::string(row.substr(name, row.find(" - ") - name));
    });
    // Each step gives the typed letters, the row expected selected and the running total of
    // handler calls.
    const struct {
        const char* typed;
        int row;
        int callbacks;
    } steps[] = {
        {"b", 1, 1},       // a marked row
        {"BETA-", 2, 2},   // any case; past the row that is only a prefix
        {"gam", 3, 3},
        {"x", 3, 3},       // no row: the selection stays, no callback
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.typed);
        // Without the pause the letters of successive steps would join into one search, such as
        // "b" followed by "BETA-".
        std::this_thread::sleep_for(1100ms);  // a pause starts a new search
        ASSERT_EQ(plotwell::type_into_listbox(list, step.typed), 1);
        EXPECT_EQ(plotwell::getlistboxselection(list), step.row);
        // Waits for any callback the typing started before the count is checked, so it reflects
        // this step alone.
        ASSERT_TRUE(plotwell::wait_for_callbacks(5000));
        EXPECT_EQ(probe->calls(), step.callbacks);
    }
    EXPECT_EQ(plotwell::type_into_listbox(-1, "a"), -1);
    plotwell::removelistbox(list);
}

TEST_F(controls, button_click_runs_its_callback_on_a_thread_of_its_own) {
    auto probe = callback_probe::make();
    const int button = plotwell::createbutton(5, 5, 100, 24, "Install", probe->on_event());
    ASSERT_EQ(plotwell::click_button(button), 1);
    ASSERT_TRUE(probe->wait_for_calls(1));
    ASSERT_EQ(plotwell::click_button(button), 1);
    ASSERT_TRUE(probe->wait_for_calls(2));
    // threads() holds the thread id of each handler call; neither may be the test thread or the
    // window thread.
    for (const std::thread::id& id : probe->threads()) {
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_NE(id, plotwell::window_thread_id());
    }
    plotwell::removebutton(button);
}

TEST_F(controls, callbacks_of_separate_events_may_run_at_the_same_time) {
    // The first callback waits for the second: with one shared callback
    // thread the second would never start.
    std::promise<void> second_started;
    auto second_future = second_started.get_future().share();
    // The counter tells the first invocation from the second; being atomic, each call sees its own
    // value even when both run at once.
    std::atomic<int> calls{0};
    std::atomic<bool> first_saw_second{false};
    const int button = plotwell::createbutton(5, 5, 100, 24, "Twice", [&] {
        if (++calls == 1)
            first_saw_second = second_future.wait_for(5s) == std::future_status::ready;
        else
            second_started.set_value();
    });
    ASSERT_EQ(plotwell::click_button(button), 1);
    ASSERT_EQ(plotwell::click_button(button), 1);
    // The longer wait covers the first callback's own 5s wait.
    ASSERT_TRUE(plotwell::wait_for_callbacks(10000));
    EXPECT_TRUE(first_saw_second);
    plotwell::removebutton(button);
}

TEST_F(controls, disabled_button_ignores_clicks_and_keeps_its_caption) {
    auto probe = callback_probe::make();
    const int button = plotwell::createbutton(5, 5, 100, 24, "Install", probe->on_event());
    plotwell::setbuttontext(button, "Upgrade");
    plotwell::enablebutton(button, false);
    auto info = plotwell::get_control_info(button);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->enabled);
    EXPECT_EQ(info->text, "Upgrade");
    // A disabled button answers 0: the click reached a real button but was ignored, unlike -1 for
    // no such button.
    EXPECT_EQ(plotwell::click_button(button), 0);
    // Waits so that a callback started in error would be counted below.
    ASSERT_TRUE(plotwell::wait_for_callbacks(5000));
    EXPECT_EQ(probe->calls(), 0);

    plotwell::enablebutton(button, true);
    EXPECT_EQ(plotwell::click_button(button), 1);
    EXPECT_TRUE(probe->wait_for_calls(1));
    plotwell::removebutton(button);
}

TEST_F(controls, controls_sit_at_window_pixels_and_move) {
    // The viewport is set to show that control positions are not shifted by it.
    plotwell::setviewport(50, 50, 200, 200, 1);  // positions ignore the viewport
    const int button = plotwell::createbutton(10, 20, 100, 24, "b", {});
    const int list = plotwell::createlistbox(120, 32, 300, 150, {});
    plotwell::setbuttonposition(button, 15, 400, 90, 30);
    plotwell::setlistboxposition(list, 130, 40, 280, 140);
    const auto b = plotwell::get_control_info(button);
    const auto l = plotwell::get_control_info(list);
    ASSERT_TRUE(b && l);
    // Arrays compare left, top, width and height in one expectation.
    EXPECT_EQ((std::array{b->left, b->top, b->width, b->height}), (std::array{15, 400, 90, 30}));
    EXPECT_EQ((std::array{l->left, l->top, l->width, l->height}), (std::array{130, 40, 280, 140}));
    plotwell::removebutton(button);
    plotwell::removelistbox(list);
}

TEST_F(controls, each_control_keeps_the_font_current_at_its_creation) {
    // The third argument sets the size that controls take their font cell height from; each
    // control keeps the style current when it was made.
    plotwell::settextstyle(1, 0, 16);
    const int small = plotwell::createbutton(5, 5, 100, 24, "small", {});
    plotwell::settextstyle(1, 0, 32);
    const int large = plotwell::createbutton(5, 40, 200, 40, "large", {});
    plotwell::settextstyle(0, 0, 16);
    const int fixed = plotwell::createtextbox(5, 90, 200, 24);
    const auto s = plotwell::get_control_info(small);
    const auto l = plotwell::get_control_info(large);
    const auto f = plotwell::get_control_info(fixed);
    ASSERT_TRUE(s && l && f);
    // The cell height may come out up to 2 pixels below the requested 16.
    EXPECT_LE(s->font_cell_height, 16);
    EXPECT_GE(s->font_cell_height, 14);
    EXPECT_LE(l->font_cell_height, 32);
    EXPECT_GE(l->font_cell_height, 30);
    EXPECT_NE(s->font_family.find("Sans"), std::string::npos) << s->font_family;
    // Style 1 and style 0 must give different families for controls made under them.
    EXPECT_NE(s->font_family, f->font_family) << "font 1 is proportional, font 0 fixed-pitch";
    plotwell::removebutton(small);
    plotwell::removebutton(large);
    plotwell::removetextbox(fixed);
}

TEST_F(controls, a_masked_edit_box_never_shows_its_text) {
    const int box = plotwell::createtextbox(120, 60, 200, 24);
    plotwell::settextboxmasked(box, true);
    ASSERT_EQ(plotwell::type_into_textbox(box, "s3cret"), 1);
    auto info = plotwell::get_control_info(box);
    ASSERT_TRUE(info);
    // The info keeps the real text and, separately, what the widget displays.
    EXPECT_EQ(info->text, "s3cret");
    EXPECT_EQ(info->shown_text.find("s3cret"), std::string::npos);
    // Masking shows substitute characters, not an empty field.
    EXPECT_FALSE(info->shown_text.empty());
    std::string text;
    EXPECT_EQ(plotwell::gettextboxcontents(box, text), 6);  // the program still reads it
    EXPECT_EQ(text, "s3cret");
    plotwell::settextboxmasked(box, false);
    // Unmasking shows the real text again.
    EXPECT_EQ(plotwell::get_control_info(box)->shown_text, "s3cret");
    plotwell::removetextbox(box);
}

TEST_F(controls, edit_box_text_is_copied_with_its_count_and_cut_at_the_capacity) {
    const int box = plotwell::createtextbox(120, 60, 200, 24);
    std::string text = "stale";
    // A new box reads as empty: 0, and the "stale" value is cleared.
    EXPECT_EQ(plotwell::gettextboxcontents(box, text), 0);
    EXPECT_EQ(text, "");
    plotwell::settextboxcontents(box, "user@example.com   ");
    // The string set has three trailing blanks; the read drops them and returns 16.
    EXPECT_EQ(plotwell::gettextboxcontents(box, text), 16);
    EXPECT_EQ(text, "user@example.com");
    // A capacity of 4 keeps the first four characters and returns 4.
    EXPECT_EQ(plotwell::gettextboxcontents(box, text, 4), 4);
    EXPECT_EQ(text, "user");
    // Typing goes in at the cursor, like a user would type.
    ASSERT_EQ(plotwell::type_into_textbox(box, ".au"), 1);
    EXPECT_EQ(plotwell::gettextboxcontents(box, text), 19);
    EXPECT_EQ(text, "user@example.com.au");
    const auto info = plotwell::get_control_info(box);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->text, "user@example.com.au");
    plotwell::removetextbox(box);
}

TEST_F(controls, scroll_bar_reports_moves_clamped_to_its_range_but_not_range_changes) {
    auto probe = callback_probe::make();
    // With 1 here the bar is vertical, as checked below; on_scroll records each position the
    // handler receives.
    const int bar = plotwell::createscrollbar(600, 40, 14, 300, 1, probe->on_scroll());
    ASSERT_GE(bar, 0);
    plotwell::setscrollrange(bar, 0, 50);
    auto info = plotwell::get_control_info(bar);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->vertical);
    EXPECT_EQ(info->maximum, 50);

    // move_scrollbar returns the position reached and runs the handler with it.
    EXPECT_EQ(plotwell::move_scrollbar(bar, 20), 20);
    ASSERT_TRUE(probe->wait_for_calls(1));
    // 80 lies beyond the maximum of 50, so the bar stops at 50 and the handler hears 50.
    EXPECT_EQ(plotwell::move_scrollbar(bar, 80), 50);
    ASSERT_TRUE(probe->wait_for_calls(2));
    EXPECT_EQ(probe->positions(), (std::vector<int>{20, 50}));

    // Narrowing the range moves the bar, but the program did that, not the user.
    plotwell::setscrollrange(bar, 0, 10);
    ASSERT_TRUE(plotwell::wait_for_callbacks(5000));
    EXPECT_EQ(probe->calls(), 2);
    EXPECT_EQ(plotwell::get_control_info(bar)->position, 10);
    plotwell::removescrollbar(bar);
}

TEST_F(controls, scroll_bar_moves_by_lines_pages_and_the_wheel_over_itself_and_its_area) {
    auto probe = callback_probe::make();
    const int left = 600, top = 40, width = 14, height = 300;
    const int bar = plotwell::createscrollbar(left, top, width, height, 1, probe->on_scroll());
    ASSERT_GE(bar, 0);
    plotwell::setscrollrange(bar, 0, 1000);
    // Before any steps are set the trough does nothing.
    EXPECT_EQ(plotwell::click_scrollbar(bar, width / 2, height - width - 10), 1);
    ASSERT_TRUE(plotwell::wait_for_callbacks(5000));
    EXPECT_EQ(plotwell::get_control_info(bar)->position, 0);

    // A line step of 20 and a page step of 150, as the arrow and trough cases below show.
    plotwell::setscrollsteps(bar, 20, 150);
    // The wheel area runs from x 0 to 599 and y 40 to 339, the strip left of the bar where the
    // wheel also scrolls it.
    plotwell::setscrollwheelarea(bar, 0, top, left - 1, top + height - 1);
    const struct {
        const char* what;
        std::function<void()> act;
        int position;
    } cases[] = {
        {"down arrow", [&] { plotwell::click_scrollbar(bar, width / 2, height - 3); }, 20},
        {"trough below the slider", [&] { plotwell::click_scrollbar(bar, width / 2, height - width - 10); }, 150},
        {"wheel over the bar", [&] { plotwell::turn_wheel(left + width / 2, top + 100, 1); }, 60},
        {"wheel over its area", [&] { plotwell::turn_wheel(100, top + 10, 2); }, 120},
        {"wheel outside its area", [&] { plotwell::turn_wheel(100, top + height + 20, 1); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from 0 and waits out that move's callback, so its result is measured
        // from 0.
        plotwell::move_scrollbar(bar, 0);
        ASSERT_TRUE(plotwell::wait_for_callbacks(5000));
        c.act();
        ASSERT_TRUE(plotwell::wait_for_callbacks(5000));
        EXPECT_EQ(plotwell::get_control_info(bar)->position, c.position);
        // A case that leaves the bar at 0 gives the handler nothing new to compare.
        if (c.position > 0) {
            EXPECT_EQ(probe->positions().back(), c.position) << "the handler heard of it";
        }
    }
    // The wheel up, and never past the start.
    plotwell::move_scrollbar(bar, 30);
    // From 30, one notch up would be 30 - 60 = -30, clamped to 0.
    plotwell::turn_wheel(100, top + 10, -1);
    ASSERT_TRUE(plotwell::wait_for_callbacks(5000));
    EXPECT_EQ(plotwell::get_control_info(bar)->position, 0);
    EXPECT_EQ(plotwell::click_scrollbar(-1, 1, 1), -1);
    plotwell::removescrollbar(bar);
}

TEST_F(controls, controls_made_on_a_callback_thread_work) {
    auto inner = callback_probe::make();
    // Starting at -2 means neither an unset value nor a failed creation (-1) passes the check
    // below.
    std::atomic<int> made{-2};
    const int outer = plotwell::createbutton(5, 5, 100, 24, "Make", [&made, inner] {
        made = plotwell::createbutton(5, 40, 100, 24, "Made", inner->on_event());
    });
    ASSERT_EQ(plotwell::click_button(outer), 1);
    // Waits for the outer callback, so made has been assigned before it is read.
    ASSERT_TRUE(plotwell::wait_for_callbacks(5000));
    ASSERT_GE(made, 0);
    EXPECT_EQ(plotwell::click_button(made), 1);
    EXPECT_TRUE(inner->wait_for_calls(1));
    plotwell::removebutton(made);
    plotwell::removebutton(outer);
}

TEST_F(controls, controls_made_on_the_window_thread_by_the_resize_handler_work) {
    auto scrolled = callback_probe::make();
    std::atomic<int> made{-2};
    std::thread::id handler_thread;
    // The handler records its thread and places a bar at the right edge, using getmaxx for the new
    // width.
    plotwell::enableresize([&] {
        handler_thread = std::this_thread::get_id();
        made = plotwell::createscrollbar(plotwell::getmaxx() - 14, 40, 14, 200, 1,
                                         scrolled->on_scroll());
        plotwell::setscrollrange(made, 0, 30);
    });
    // The checks that follow rely on the handler having run by the time this returns.
    ASSERT_TRUE(plotwell::resize_window(700, 500));
    // Removed before the final resize, so restoring the size does not create a second bar.
    plotwell::enableresize({});
    EXPECT_EQ(handler_thread, plotwell::window_thread_id());
    ASSERT_GE(made, 0);
    EXPECT_EQ(plotwell::move_scrollbar(made, 12), 12);
    ASSERT_TRUE(scrolled->wait_for_calls(1));
    EXPECT_EQ(scrolled->positions().front(), 12);
    plotwell::removescrollbar(made);
    // Restores the fixture's size for the tests that follow.
    EXPECT_TRUE(plotwell::resize_window(toolkit_testing::window_width,
                                        toolkit_testing::window_height));
}

TEST_F(controls, a_list_selected_by_the_program_shows_the_row_and_keeps_a_set_top_row) {
    auto probe = callback_probe::make();
    // Room for a few rows of a hundred.
    const int list = plotwell::createlistbox(120, 32, 300, 120, probe->on_event());
    std::vector<std::string> rows;
    for (int k = 0; k < 100; ++k) rows.push_back("   row-" + std::to_string(k) + " - 1.0");
    ASSERT_EQ(plotwell::insertlistboxentries(list, rows), 100);
    EXPECT_EQ(plotwell::getlistboxtoprow(list), 0);

    plotwell::setlistboxtoprow(list, 40);
    EXPECT_EQ(plotwell::getlistboxtoprow(list), 40);
    auto info = plotwell::get_control_info(list);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->first_shown_row, 40);
    // The span between the first and last visible rows must be more than one and under twenty, a
    // partial view.
    const int shown = info->last_shown_row - info->first_shown_row;
    ASSERT_GT(shown, 1);
    ASSERT_LT(shown, 20) << "the list should show a few rows only";
    EXPECT_EQ(probe->calls(), 0) << "scrolling is no selection change";

    // A row in view is selected without scrolling; one out of view is
    // brought into view. Each runs the handler as a click would.
    ASSERT_EQ(plotwell::setlistboxselection(list, 41), 1);
    ASSERT_TRUE(probe->wait_for_calls(1));
    EXPECT_EQ(plotwell::getlistboxselection(list), 41);
    EXPECT_EQ(plotwell::getlistboxtoprow(list), 40);
    // Row 90 lies out of view, so the list scrolls until 90 falls between the first and last shown
    // rows.
    ASSERT_EQ(plotwell::setlistboxselection(list, 90), 1);
    ASSERT_TRUE(probe->wait_for_calls(2));
    EXPECT_EQ(plotwell::getlistboxselection(list), 90);
    info = plotwell::get_control_info(list);
    EXPECT_LE(info->first_shown_row, 90);
    EXPECT_GE(info->last_shown_row, 90);
    EXPECT_EQ(info->selection, 90);

    // The end of the list stops a top row near it.
    plotwell::setlistboxtoprow(list, 99);
    EXPECT_GT(plotwell::getlistboxtoprow(list), 80);
    EXPECT_EQ(plotwell::get_control_info(list)->last_shown_row, 99);

    ASSERT_EQ(plotwell::setlistboxselection(list, -1), 1);
    ASSERT_TRUE(probe->wait_for_calls(3));
    EXPECT_EQ(plotwell::getlistboxselection(list), -1);
    // A hundred rows are numbered 0 to 99.
    EXPECT_EQ(plotwell::setlistboxselection(list, 100), -1) << "no such row";
    EXPECT_EQ(plotwell::setlistboxselection(-1, 0), -1);
    EXPECT_EQ(plotwell::getlistboxtoprow(-1), -1);
    plotwell::removelistbox(list);
}

TEST_F(controls, an_area_shows_its_tooltip_over_the_page_and_reports_clicks) {
    // Something drawn where the area goes stays in view through it.
    plotwell::setfillstyle(1, 0x0000FF);
    plotwell::bar(100, 300, 300, 320);
    auto probe = callback_probe::make();
    const int area = plotwell::createarea(100, 300, 200, 20, "the whole text", probe->on_event());
    ASSERT_GE(area, 0);
    const auto info = plotwell::get_control_info(area);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->kind, plotwell::control_kind::area);
    EXPECT_EQ(info->tooltip, "the whole text");
    // hover answers with the tooltip under a window point, or nothing; (150,310) lies inside the
    // area.
    EXPECT_EQ(plotwell::hover(150, 310), "the whole text");
    // y 340 lies below the area's bottom edge at 320.
    EXPECT_FALSE(plotwell::hover(150, 340)) << "outside the area";

    QImage shot;
    const std::string path = ::testing::TempDir() + "area.png";
    ASSERT_TRUE(plotwell::save_screenshot(path));
    ASSERT_TRUE(shot.load(QString::fromStdString(path)));
    // The mask drops the alpha byte; the fill was given as 0x0000FF and the pixel is expected to
    // read 0xFF0000, so the two byte orders differ.
    EXPECT_EQ(shot.pixel(150, 310) & 0xFFFFFF, 0xFF0000u) << "what is drawn under the area shows through it";

    ASSERT_EQ(plotwell::click_area(area), 1);
    ASSERT_TRUE(probe->wait_for_calls(1));
    EXPECT_NE(probe->threads().front(), plotwell::window_thread_id());
    EXPECT_NE(probe->threads().front(), std::this_thread::get_id());

    plotwell::setareatooltip(area, "");
    EXPECT_FALSE(plotwell::hover(150, 310)) << "an empty tooltip shows none";
    // The area moves to y 340-360, so the old point 310 no longer hits it.
    plotwell::setareaposition(area, 100, 340, 200, 20);
    plotwell::setareatooltip(area, "moved");
    EXPECT_EQ(plotwell::hover(150, 350), "moved");
    EXPECT_FALSE(plotwell::hover(150, 310));
    plotwell::removearea(area);
    EXPECT_FALSE(plotwell::get_control_info(area));
    // A removed area's id refuses clicks with -1.
    EXPECT_EQ(plotwell::click_area(area), -1);
}

TEST_F(controls, the_key_handler_sees_each_key_once_wherever_the_focus_is_in_the_window) {
    std::mutex mutex;
    std::vector<std::pair<int, std::thread::id>> keys;
    // Calls arrive on separate threads, so the record is guarded by a mutex.
    plotwell::setkeyhandler([&](int key) {
        std::lock_guard lock(mutex);
        keys.emplace_back(key, std::this_thread::get_id());
    });
    // seen waits for callbacks, checks that none ran on the window thread, returns the codes and
    // clears them, so each check sees only the keys since the previous one.
    const auto seen = [&] {
        EXPECT_TRUE(plotwell::wait_for_callbacks(5000));
        std::lock_guard lock(mutex);
        std::vector<int> codes;
        for (const auto& [key, thread] : keys) {
            EXPECT_NE(thread, plotwell::window_thread_id());
            codes.push_back(key);
        }
        keys.clear();
        return codes;
    };
    // With no control on the window the key goes straight to the handler.
    ASSERT_EQ(plotwell::press_key(plotwell::key_escape), 1);
    EXPECT_EQ(seen(), std::vector<int>{plotwell::key_escape}) << "no control on the window";

    // A list with the focus ignores Escape, which then travels on to the
    // window: the handler still hears it once. Typed letters reach both.
    const int list = plotwell::createlistbox(120, 32, 300, 120, {});
    plotwell::insertlistboxentry(list, -1, "alpha - 1.0");
    // The letter reaches the handler once while the list also acts on it.
    ASSERT_EQ(plotwell::type_into_listbox(list, "a"), 1);
    EXPECT_EQ(seen(), std::vector<int>{'a'});
    EXPECT_EQ(plotwell::getlistboxselection(list), 0) << "the list still got its key";
    // One key at a time: the two calls run on threads of their own, in
    // either order.
    ASSERT_EQ(plotwell::press_key(plotwell::key_escape), 1);
    EXPECT_EQ(seen(), std::vector<int>{plotwell::key_escape});
    ASSERT_EQ(plotwell::press_key(plotwell::key_enter), 1);
    EXPECT_EQ(seen(), std::vector<int>{plotwell::key_enter});
    plotwell::removelistbox(list);

    // An empty function removes the handler.
    plotwell::setkeyhandler({});
    ASSERT_EQ(plotwell::press_key(plotwell::key_escape), 1);
    EXPECT_TRUE(seen().empty()) << "the handler was taken away";
}

// Without the fixture no window is opened; after closegraph, creating any control returns -1.
TEST(controls_without_window, cannot_be_created) {
    plotwell::closegraph();
    EXPECT_EQ(plotwell::createbutton(0, 0, 10, 10, "x", {}), -1);
    EXPECT_EQ(plotwell::createlistbox(0, 0, 10, 10, {}), -1);
}

}  // namespace
