// Remove on a package that installed packages need: the client asks first,
// naming them, and No changes nothing.
#include <gtest/gtest.h>

#include "gui/buttons.h"
#include "gui/client.h"
#include "gui/gui_test_fixture.h"
#include "operations/operations.h"
#include "packages/local_database.h"
#include "toolkit/plotwell.h"

namespace {

using namespace gui_testing;

using gui_remove = client_fixture;

TEST_F(gui_remove, removing_a_needed_package_asks_first_and_no_changes_nothing) {
    serve();
    install_beforehand("matrixkit");  // with vecmath and fortbase
    start_client();
    const auto flags = testing_support::read_file(flags_file());

    // No comes first so that the second round still has an installed vecmath to be asked about.
    const struct {
        bool yes;
        bool vecmath_stays;
    } answers[] = {{false, true}, {true, false}};
    for (const auto& a : answers) {
        select_row(row_of("vecmath"));
        // Counted before the click so that wait_idle waits for the main loop to come round after
        // this operation, not an earlier one.
        const long before = gui::loop_entries();
        ASSERT_EQ(plotwell::click_button(buttons::remove_button), 1);
        const auto box = plotwell::wait_for_message_box(10000);
        ASSERT_TRUE(box);
        EXPECT_EQ(box->caption, "Question");
        EXPECT_EQ(box->text, "matrixkit needs vecmath. Remove vecmath anyway?");
        ASSERT_TRUE(plotwell::answer_message_box(a.yes));
        ASSERT_TRUE(wait_idle(before));
        EXPECT_EQ(gui::current_screen(), gui::home_screen);
        EXPECT_EQ(local_database::is_package_installed_id(12), a.vecmath_stays) << a.yes;
        EXPECT_TRUE(local_database::is_package_installed_id(13)) << "matrixkit stays either way";
        if (a.vecmath_stays) {
            // An index of -1 means the remove operation's closing line was never posted; the flags
            // file, read before the first round, must also be unchanged byte for byte.
            EXPECT_EQ(status_index(operations::closing_message("REMOVE", true)), -1) << "No runs nothing";
            EXPECT_EQ(testing_support::read_file(flags_file()), flags);
        } else {
            EXPECT_GE(status_index(operations::closing_message("REMOVE", true)), 0);
        }
    }

    // A package that nothing installed needs goes without a question.
    select_row(row_of("matrixkit"));
    click_and_wait(buttons::remove_button);
    // A zero timeout looks only at the present: click_and_wait has already returned, so a question
    // would be showing now.
    EXPECT_FALSE(plotwell::wait_for_message_box(0));
    EXPECT_FALSE(local_database::is_package_installed_id(13));
}

}  // namespace
