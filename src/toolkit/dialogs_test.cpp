// Message boxes: caption and icon by kind, and the caller waits until the
// box is closed.
#include "toolkit/plotwell.h"
#include "toolkit/test_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

using namespace std::chrono_literals;

namespace {

TEST(dialogs, message_box_caption_and_icon_follow_the_kind_and_the_caller_waits) {
    toolkit_testing::open_test_window();
    // Kinds outside 1 to 3, such as 0 and 7, fall to the default caption "Message" with icon code
    // 0.
    const struct {
        int kind;
        const char* caption;
        int icon;
    } cases[] = {
        {1, "Information", 1}, {2, "Warning", 2}, {3, "Error", 3}, {0, "Message", 0}, {7, "Message", 0},
    };
    for (const auto& c : cases) {
        std::atomic<bool> returned{false};
        // Markup in a server's text must show as written.
        std::thread caller([&] {
            plotwell::dlgmessage(c.kind, "Package <b>alpha</b> & co\nsecond line   ");
            returned = true;
        });
        const auto box = plotwell::wait_for_message_box(5000);
        ASSERT_TRUE(box) << c.kind;
        EXPECT_EQ(box->caption, c.caption);
        EXPECT_EQ(box->icon, c.icon);
        // The three trailing blanks are gone because to_qstring strips spaces, while the newline
        // and the markup stay as written.
        EXPECT_EQ(box->text, "Package <b>alpha</b> & co\nsecond line");
        // The pause gives a caller that did not wait time to set returned; a slower machine could
        // still hide that.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(returned) << "dlgmessage returned before the box was closed";
        // close_message_box clicks Ok and waits until the box's description is gone, so the join
        // below cannot hang on an open box.
        EXPECT_TRUE(plotwell::close_message_box());
        caller.join();
        EXPECT_TRUE(returned);
    }
    // With every box closed the open list is empty, so there is nothing to close.
    EXPECT_FALSE(plotwell::close_message_box()) << "no box is open any more";
}

TEST(dialogs, boxes_from_two_threads_both_show_and_both_callers_return) {
    toolkit_testing::open_test_window();
    std::atomic<int> returned{0};
    std::thread first([&] { plotwell::dlgmessage(1, "first"); ++returned; });
    ASSERT_TRUE(plotwell::wait_for_message_box(5000));
    std::thread second([&] { plotwell::dlgmessage(3, "second"); ++returned; });
    // The second box opens on top of the first.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // wait_for_message_box(0) reports the innermost box; the first box stays open, so the optional
    // here is never empty.
    while (plotwell::wait_for_message_box(0)->text != "second" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(plotwell::wait_for_message_box(0)->text, "second");
    // Closing the innermost box ends its nested loop, which uncovers the first box again.
    EXPECT_TRUE(plotwell::close_message_box());
    const auto next = plotwell::wait_for_message_box(5000);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->text, "first");
    EXPECT_TRUE(plotwell::close_message_box());
    first.join();
    second.join();
    EXPECT_EQ(returned, 2);
}

}  // namespace

namespace {

// The question box: its look, its answer, and No for every way of closing it
// but Yes.
TEST(dialogs, question_box_answers_yes_only_for_yes) {
    toolkit_testing::open_test_window();
    // Closing the box without an answer leaves no Ok to click, so done(0) ends it and the result
    // is not Yes.
    const struct {
        const char* how;
        std::function<bool()> close;
        bool answer;
    } cases[] = {
        {"Yes", [] { return plotwell::answer_message_box(true); }, true},
        {"No", [] { return plotwell::answer_message_box(false); }, false},
        {"closed", [] { return plotwell::close_message_box(); }, false},
    };
    for (const auto& c : cases) {
        // -1 means the caller has not returned; the bool answer is stored as 1 or 0.
        std::atomic<int> answer{-1};
        std::thread caller([&] { answer = plotwell::dlgquestion("matrixkit needs <b>vecmath</b>. Remove vecmath anyway?  "); });
        const auto box = plotwell::wait_for_message_box(5000);
        ASSERT_TRUE(box) << c.how;
        EXPECT_EQ(box->caption, "Question");
        // Icon code 4 comes from the question box's own caption entry, not from caption_for.
        EXPECT_EQ(box->icon, 4);
        EXPECT_EQ(box->text, "matrixkit needs <b>vecmath</b>. Remove vecmath anyway?");
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(answer, -1) << "dlgquestion returned before the box was answered";
        EXPECT_TRUE(c.close()) << c.how;
        caller.join();
        EXPECT_EQ(answer, c.answer ? 1 : 0) << c.how;
    }
    // A message box has no Yes to press, and stays open.
    std::thread info([] { plotwell::dlgmessage(1, "only OK"); });
    ASSERT_TRUE(plotwell::wait_for_message_box(5000));
    // The box has only Ok, so no Yes button is found and answer_message_box reports false.
    EXPECT_FALSE(plotwell::answer_message_box(true));
    EXPECT_TRUE(plotwell::close_message_box());
    info.join();
    EXPECT_FALSE(plotwell::answer_message_box(false)) << "no box is open any more";
}

}  // namespace
