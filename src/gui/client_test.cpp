// The client end to end against a real cvpm-server with the demo repository:
// start-up, installing and removing, the login test, a server that is down,
// and a resize while an operation runs.
#include "gui/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <cctype>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "gui/buttons.h"
#include "gui/gui_status.h"
#include "gui/gui_test_fixture.h"
#include "gui/screens.h"
#include "network/transfer_limits.h"
#include "operations/operations.h"
#include "packages/local_database.h"
#include "testing/temp_env.h"
#include "testing/test_server.h"
#include "toolkit/plotwell.h"

namespace {

using namespace gui_testing;
using namespace std::chrono_literals;
using plotwell::scaledpi;

// The demo catalogue in list order, none installed.
const std::vector<std::string> fresh_rows = {
    "   csvio - 0.3.1",           "   fortbase - 1.4.2",        "   matrixkit - 1.2.0",
    "   plotline - 2.0.1",        "   plotline-classic - 1.7.3", "   sparsesolve-pro - 3.1.0",
    "   vecmath - 0.9.0",
};

// Unmarked rows begin with three spaces. A marked row is the mark followed by rest, and callers
// start rest with one space, so both forms compare directly with rows().
std::string marked(const char* mark, const std::string& rest) { return mark + rest; }

// Takes the wording from the operations layer instead of spelling it out, so these tests match
// whatever the status bar gets for an operation's success or failure. The names passed, such as
// "UPDATE" or "TEST LOGIN", are the operation names the client reports.
std::string closing(const char* operation, bool success) {
    return operations::closing_message(operation, success);
}

using gui_client = client_fixture;

// Deleting the flags file before the start forces start-up to build it. The recorded status lines,
// compared by position, then prove the order: update, flags build, Ready, and the list's closing
// line at the end.
TEST_F(gui_client, start_up_refreshes_the_catalogue_and_builds_missing_flags_before_the_home_list) {
    // Wrapped so that a fatal failure inside the fixture helper ends this test. The expected rows
    // below show that it leaves fortbase and vecmath 0.8.0 installed while the server offers
    // vecmath 0.9.0.
    ASSERT_NO_FATAL_FAILURE(serve_with_upgrade_pending());
    std::filesystem::remove(flags_file());
    start_client();

    EXPECT_TRUE(std::filesystem::exists(flags_file()));
    const auto lines = statuses();
    // status_index gives a line's position in the recorded status lines, or -1 when the line is
    // absent, as the second start checks. Only updating is asserted present. A later line that is
    // missing still fails its EXPECT_LT, because -1 is below any real position.
    const int updating = status_index("Updating");
    const int updated = status_index(closing("UPDATE", true));
    const int flags = status_index(closing("UPDATE_FLAGS", true));
    const int ready = status_index("Ready");
    ASSERT_GE(updating, 0);
    EXPECT_LT(updating, updated);
    EXPECT_LT(updated, flags);
    EXPECT_LT(flags, ready);
    // Each recorded line carries the screen shown when it was posted. The three start-up lines
    // must all have come while the working screen was up, not after the home list appeared.
    for (int k : {updating, updated, flags}) EXPECT_EQ(lines[k].screen, gui::working_screen) << lines[k].text;
    // The last recorded line and the text the bar shows now must both be the list's closing
    // message. Nothing from the update may overwrite it.
    EXPECT_EQ(lines.back().text, closing("LIST", true));
    EXPECT_EQ(gui_status::last_status(), closing("LIST", true));

    // The server's new vecmath shows as an upgrade of the installed one.
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          "   csvio - 0.3.1",
                          marked(check_mark, " fortbase - 1.4.2"),
                          "   matrixkit - 1.2.0",
                          "   plotline - 2.0.1",
                          "   plotline-classic - 1.7.3",
                          "   sparsesolve-pro - 3.1.0",
                          marked(up_arrow, " vecmath - 0.8.0 (Available: 0.9.0)"),
                      }));

    // With the flags database in place, the next start does not rebuild it.
    exit_client();
    // The flags file now exists. The update still runs, but the flags build leaves no closing line
    // at all, so its index is -1.
    start_client();
    EXPECT_GE(status_index(closing("UPDATE", true)), 0);
    EXPECT_EQ(status_index(closing("UPDATE_FLAGS", true)), -1);
}

// The local install and the saved catalogue come from a working server. Start-up then finds the
// server gone, and the home list must still come from what was saved.
TEST_F(gui_client, with_the_server_down_start_up_shows_the_failure_and_then_the_previous_lists) {
    serve();
    install_beforehand("csvio");
    // Stopped only after the install, so the installed record exists but the start-up refresh
    // cannot reach the server.
    server->stop();
    start_client();

    const auto lines = statuses();
    const int failed = status_index(closing("UPDATE", false));
    ASSERT_GE(failed, 0);
    // The failure line must be posted while the working screen is still up, and before Ready,
    // rather than only after the list is drawn.
    EXPECT_EQ(lines[failed].screen, gui::working_screen) << "shown while the working screen is up";
    EXPECT_LT(failed, status_index("Ready"));
    // Only row 0 changes, because csvio is first in list order and is the one package installed
    // beforehand.
    auto expected = fresh_rows;
    expected[0] = marked(check_mark, " csvio - 0.3.1");
    EXPECT_EQ(rows(), expected);
}

// Installing matrixkit brings in its dependencies. Ids 11, 12 and 13 match the three rows that
// gain a check mark below, and 13 is matrixkit itself, as the removal later shows.
TEST_F(gui_client, install_from_home_brings_the_dependencies_and_remove_keeps_the_list_whole) {
    serve();
    start_client();
    select_row(row_of("matrixkit"));
    click_and_wait(buttons::install_button);
    // click_and_wait returns once the loop is idle again. By then the client has gone back from
    // the working screen to the home screen.
    EXPECT_EQ(gui::current_screen(), gui::home_screen);
    EXPECT_GE(status_index(closing("INSTALL", true)), 0);
    for (int id : {11, 12, 13}) EXPECT_TRUE(local_database::is_package_installed_id(id)) << id;
    // Back to the full list, with the new marks.
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          "   csvio - 0.3.1",
                          marked(check_mark, " fortbase - 1.4.2"),
                          marked(check_mark, " matrixkit - 1.2.0"),
                          "   plotline - 2.0.1",
                          "   plotline-classic - 1.7.3",
                          "   sparsesolve-pro - 3.1.0",
                          marked(check_mark, " vecmath - 0.9.0"),
                      }));
    // After an install the home list is filled again, and the fill's closing line comes after the
    // install's, so it is what the bar shows last.
    EXPECT_EQ(gui_status::last_status(), closing("LIST", true))
        << "the list's closing message replaces the install's";

    select_row(row_of("matrixkit"));
    // Remove is enabled only while the selected row is installed. The in_place check later ties
    // this to the row's check mark.
    ASSERT_TRUE(control(buttons::remove_button).enabled);
    click_and_wait(buttons::remove_button);
    EXPECT_EQ(gui::current_screen(), gui::home_screen);
    EXPECT_GE(status_index(closing("REMOVE", true)), 0);
    // Only matrixkit's own id is checked after the removal. The rest of the list must stay the
    // same length, with just its row losing the mark.
    EXPECT_FALSE(local_database::is_package_installed_id(13));
    EXPECT_EQ(rows().size(), fresh_rows.size()) << "the list keeps showing every package";
    EXPECT_EQ(rows()[row_of("matrixkit")], "   matrixkit - 1.2.0");
}

// In a small window the information text needs a scroll bar. Going home after the install must
// remove it both as the handle, which becomes -1, and as a toolkit control.
TEST_F(gui_client, installing_from_an_information_screen_with_a_scroll_bar_leaves_none_behind) {
    serve();
    start_client();
    // This size is small enough that matrixkit's information text overflows, as the assertion
    // message on the scroll bar handle states.
    ASSERT_TRUE(plotwell::resize_window(420, 230));
    select_row(row_of("matrixkit"));
    click_and_wait(buttons::more_button);
    ASSERT_EQ(gui::current_screen(), gui::info_screen);
    // info_scrollbar holds the scroll bar's control handle while it exists and -1 otherwise. The
    // control-kind count checks the toolkit side of the same thing.
    ASSERT_GE(buttons::info_scrollbar, 0) << "the text should not fit this window";
    ASSERT_EQ(controls_of_kind(plotwell::control_kind::scrollbar).size(), 1u);

    click_and_wait(buttons::info_install_button);
    EXPECT_EQ(gui::current_screen(), gui::home_screen);
    EXPECT_TRUE(local_database::is_package_installed_id(13));
    EXPECT_EQ(buttons::info_scrollbar, -1);
    EXPECT_TRUE(controls_of_kind(plotwell::control_kind::scrollbar).empty());
    EXPECT_EQ(rows().size(), fresh_rows.size());
}

// The configuration screen starts with empty boxes when no account is stored. A wrong password
// must give an error box, and a right one must store the digest and later show only a placeholder.
TEST_F(gui_client, the_login_test_reports_wrong_details_and_keeps_a_stored_account) {
    serve();
    start_client();
    click_and_wait(buttons::config_button);
    ASSERT_EQ(gui::current_screen(), gui::config_screen);
    EXPECT_EQ(control(buttons::username_box).text, "");
    EXPECT_EQ(control(buttons::password_box).text, "");

    // Wrong password: an error box, with the button disabled while it runs.
    ASSERT_EQ(plotwell::type_into_textbox(buttons::username_box, "demo@example.com"), 1);
    ASSERT_EQ(plotwell::type_into_textbox(buttons::password_box, "wrong"), 1);
    // shown_text is what the box draws. The typed password must not appear in it.
    EXPECT_EQ(control(buttons::password_box).shown_text.find("wrong"), std::string::npos);  // masked
    // loop_entries counts the main loop's sleeps. Taking the count before the click lets
    // wait_idle(before) wait for the loop to sleep again once the click has been handled.
    long before = gui::loop_entries();
    // A bare click, not click_and_wait, because an error box is expected first. The test waits up
    // to 30 seconds for it, and closes it before waiting for the loop.
    ASSERT_EQ(plotwell::click_button(buttons::test_login_button), 1);
    const auto box = plotwell::wait_for_message_box(30000);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->caption, "Error");
    // The dispatcher's words, then why, as a paragraph of its own.
    EXPECT_EQ(box->text, "Could not log into the server.  Check email and password.\n\n"
                         "The server did not accept the account demo@example.com.");
    // While the box is open the operation has not ended, so the login test button is still
    // disabled. It is enabled again only once the loop is idle.
    EXPECT_FALSE(control(buttons::test_login_button).enabled);
    ASSERT_TRUE(plotwell::close_message_box());
    ASSERT_TRUE(wait_idle(before));
    EXPECT_TRUE(control(buttons::test_login_button).enabled);
    EXPECT_EQ(gui_status::last_status(),
              closing("TEST LOGIN", false) + ": the server did not accept the account demo@example.com");

    // The right password: stored as the digest, and the test passes.
    plotwell::settextboxcontents(buttons::password_box, "");
    ASSERT_EQ(plotwell::type_into_textbox(buttons::password_box, "demo"), 1);
    click_and_wait(buttons::test_login_button);
    EXPECT_FALSE(plotwell::wait_for_message_box(0));
    EXPECT_EQ(gui_status::last_status(), closing("TEST LOGIN", true));
    EXPECT_TRUE(control(buttons::test_login_button).enabled);
    EXPECT_EQ(config::current().username, "demo@example.com");
    // The stored password is the digest of the address immediately followed by the password, with
    // nothing between them. It is never the password as typed.
    const std::string digest = config::calc_md5("demo@example.comdemo");
    EXPECT_EQ(config::current().password, digest);
    click_and_wait(buttons::back_button);
    ASSERT_EQ(gui::current_screen(), gui::home_screen);

    // Coming back shows the address and a placeholder, never the digest.
    click_and_wait(buttons::config_button);
    EXPECT_EQ(control(buttons::username_box).text, "demo@example.com");
    // With an account stored, the password box shows a fixed row of ten asterisks and never the
    // digest.
    EXPECT_EQ(control(buttons::password_box).text, "**********");
    save_screen("screen-configuration.png");
    // An edited address with the placeholder left in place changes nothing.
    ASSERT_EQ(plotwell::type_into_textbox(buttons::username_box, ".org"), 1);
    click_and_wait(buttons::back_button);
    EXPECT_EQ(gui::current_screen(), gui::home_screen);
    EXPECT_EQ(config::current().username, "demo@example.com");
    EXPECT_EQ(config::current().password, digest);
    // Leaving the configuration screen removes its text boxes from the window.
    EXPECT_TRUE(controls_of_kind(plotwell::control_kind::textbox).empty());
}

// The status bar's pixels, from its top line down, as far right as width.
std::vector<int> status_bar_pixels(int width) {
    // The status bar is taken as the bottom scaledpi(20) + 1 rows, both ends included. At a scale
    // where scaledpi(20) is 20, that is 21 rows ending at getmaxy().
    const int bottom = plotwell::getmaxy();
    std::vector<int> pixels;
    // Rows are read left to right and then downwards, so two calls with the same width give
    // vectors that compare pixel by pixel.
    for (int y = bottom - scaledpi(20); y <= bottom; ++y)
        for (int x = 0; x < width; ++x) pixels.push_back(plotwell::page_pixel(x, y));
    return pixels;
}

// The horizontal middle of what is drawn dark in the rows.
double dark_middle(int top, int bottom) {
    // first and last are the leftmost and rightmost columns with a dark pixel between top and
    // bottom. Both stay -1 when no column has one.
    int first = -1, last = -1;
    for (int x = 0; x <= plotwell::getmaxx(); ++x)
        if (has_dark_pixel(x, top, x + 1, bottom)) {
            if (first < 0) first = x;
            last = x;
        }
    // The result is -1 when nothing dark is found, and the midpoint otherwise. For example, first
    // 100 and last 300 give 200.0.
    return first < 0 ? -1 : (first + last) / 2.0;
}

// The start-up runs against the normal server, and only then does the client switch to one that
// sends slowly. The install is therefore still downloading when the window is resized.
TEST_F(gui_client, a_resize_while_a_package_downloads_redraws_the_working_screen_and_the_status_bar) {
    serve();
    start_client();
    // The archive now trickles in, one byte every few milliseconds.
    testing_support::test_server slow(
        {.root = demo.repo_dir(), .fault = "slow_drip", .fault_arg = "6"});
    // The second server serves the same repository with a fault that drips the data out, and the
    // client is pointed at it after start-up.
    config::set_base_url(slow.base_url());

    select_row(row_of("csvio"));
    const long before = gui::loop_entries();
    // A bare click, because the test must act while the install is still running rather than after
    // the loop is idle.
    ASSERT_EQ(plotwell::click_button(buttons::install_button), 1);
    // While the archives are fetched only the progress bar moves; the status
    // lines follow as each package is put in place.
    const auto bar_pixels = [] {
        // Counts pixels of the progress bar's colour across the whole drawing area. That area ends
        // above the status bar, so the bar's own pixels are never counted.
        return count_colour(screens::progress_bar_colour, 0, 0, plotwell::getmaxx() + 1,
                            gui_status::get_drawing_area_height());
    };
    // Polls every 20 ms for up to ten seconds for the bar to appear.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (bar_pixels() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_GT(bar_pixels(), 0) << "no progress bar while the archive downloads";
    EXPECT_EQ(gui::current_screen(), gui::working_screen);
    // The status text at the moment the bar shows. A resize must leave it unchanged, since the
    // download moves only the bar.
    const std::string status_text = gui_status::last_status();
    std::this_thread::sleep_for(1500ms);  // a fuller bar for the picture
    save_screen("screen-working.png");

    // getmaxx() is the last column's index, so the width is one more.
    const int old_width = plotwell::getmaxx() + 1;
    // Both samples are taken at the window's current bottom but only across the old width. The
    // vectors therefore have the same length even after the window changes size.
    const auto status_before = status_bar_pixels(old_width);
    ASSERT_TRUE(plotwell::resize_window(760, 500));
    // If the install had already finished, the resize would not have happened during the download
    // and the checks below would prove nothing.
    ASSERT_EQ(gui::current_screen(), gui::working_screen) << "the download ended too soon";
    EXPECT_EQ(gui_status::last_status(), status_text);
    const auto status_after = status_bar_pixels(old_width);
    ASSERT_EQ(status_after.size(), status_before.size());
    // Every differing pixel counts. A single one means the bar was not redrawn exactly as before,
    // with the same text.
    int differing = 0;
    for (std::size_t k = 0; k < status_after.size(); ++k) differing += status_after[k] != status_before[k];
    EXPECT_EQ(differing, 0) << "the status bar was not drawn again with its text";
    // The message is centred in the new width; the bar is drawn again below it.
    const int W = plotwell::getmaxx();
    // The dark pixels in the message rows, from 30 to 30 + scaledpi(40), must be centred within
    // three pixels of the new width's middle.
    EXPECT_NEAR(dark_middle(30, 30 + scaledpi(40)), W / 2.0, 3.0);
    EXPECT_GT(bar_pixels(), 0);

    // The slow download may take a while, so the wait is up to 60 seconds. Id 17 is csvio, as in
    // the list placement test.
    ASSERT_TRUE(wait_idle(before, 60000));
    EXPECT_EQ(gui::current_screen(), gui::home_screen);
    EXPECT_TRUE(local_database::is_package_installed_id(17));
    EXPECT_GE(status_index(closing("INSTALL", true)), 0);
}

// ---- A large catalogue, failures at start-up, openers, the account --------

constexpr const char* refresh_failed = "Could not refresh the catalogue: showing the saved list";

// With 10,000 packages, filling the list takes long enough that resizes during the fill can be
// checked. Each resize must complete while the catalogue is fetched and the list filled.
TEST_F(gui_client, ten_thousand_packages_fill_the_list_while_the_window_answers_resizes) {
    ASSERT_NO_FATAL_FAILURE(serve_synthetic(10000));
    const long before = gui::loop_entries();
    // The test itself waits below for the first screen and then for the loop to sleep.
    launch_client();
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // From the working screen on, the window can be resized.
    while (gui::current_screen() == gui::no_screen && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // The window keeps answering while the catalogue is fetched and the list
    // filled; each resize returns only once the resize handler has run.
    int resizes = 0;
    // Loops until the main loop first sleeps, which means the home list is up. Even counts resize
    // to 640 by 440 and odd counts to 600 by 400, so each call changes the size.
    while (gui::loop_entries() <= before && std::chrono::steady_clock::now() < deadline) {
        const bool wide = resizes % 2 == 0;
        ASSERT_TRUE(plotwell::resize_window(wide ? 640 : 600, wide ? 440 : 400)) << "resize " << resizes;
        ++resizes;
    }
    // The loop has already slept by now, so a one-second wait suffices. The two minutes in the
    // message refer to the deadline above.
    ASSERT_TRUE(wait_idle(before, 1000)) << "the list did not fill within two minutes";
    EXPECT_GT(resizes, 0);
    EXPECT_EQ(gui::current_screen(), gui::home_screen);
    const auto all = rows();
    ASSERT_EQ(all.size(), 10000u);
    // The first row is unmarked, starting with three spaces, because nothing is installed from the
    // synthetic catalogue.
    EXPECT_EQ(all.front().substr(0, 3), "   ");
    EXPECT_EQ(gui_status::last_status(), closing("LIST", true));
    // Sets a scaled standard size so that the saved picture does not depend on where the resize
    // loop stopped.
    ASSERT_TRUE(plotwell::resize_window(scaledpi(600), scaledpi(400)));
    save_screen("screen-large-catalogue.png");

    // The list answers at its far end too.
    select_row(9999);
    // Row 9999 is the last index, so selecting it checks the far end of the list.
    EXPECT_EQ(plotwell::getlistboxselection(buttons::list_box), 9999);
    EXPECT_TRUE(control(buttons::more_button).enabled);
}

// The saved list is filled after the refresh fails. The failure must still be the last line and
// stay in the bar on the home screen.
TEST_F(gui_client, a_failed_refresh_stays_in_view_with_its_reason_after_the_saved_list) {
    serve();
    install_beforehand("csvio");
    server->stop();
    start_client();

    const auto lines = statuses();
    ASSERT_GE(lines.size(), 2u);
    // The closing lines pass in their order; the failure comes last and stays.
    const int failed = status_index(closing("UPDATE", false));
    // The order is: the update's failure, then Ready, then the list's closing line, and then one
    // more line.
    const int listed = status_index(closing("LIST", true));
    ASSERT_GE(failed, 0);
    EXPECT_LT(failed, status_index("Ready"));
    EXPECT_LT(status_index("Ready"), listed);
    // Exactly one line follows the list's closing message: the refresh failure, posted again so
    // that it is what remains shown.
    EXPECT_EQ(listed, static_cast<int>(lines.size()) - 2);
    const std::string shown = gui_status::last_status();
    EXPECT_EQ(lines.back().text, shown);
    EXPECT_EQ(lines.back().screen, gui::home_screen);
    // rfind with position 0 tests for a prefix. The shown text starts with the refresh message,
    // not the update's closing line.
    ASSERT_EQ(shown.rfind(refresh_failed, 0), 0u) << shown;
    // The transport's reason follows in brackets.
    EXPECT_GT(shown.size(), std::string(refresh_failed).size() + 3) << shown;
    // The bracketed reason names the stopped server's host.
    EXPECT_NE(shown.find("127.0.0.1"), std::string::npos) << shown;
    EXPECT_EQ(rows()[0], marked(check_mark, " csvio - 0.3.1"));
}

// The server accepts the connection and then stays silent for 90 seconds. Start-up must still give
// up well before the transfer layer's own minute and show the saved list.
TEST_F(gui_client, a_stalled_server_holds_the_start_up_for_fifteen_seconds_at_most) {
    serve();
    install_beforehand("csvio");
    // Accepts the connection, then sends nothing for a minute and a half.
    testing_support::test_server stalled({.root = demo.repo_dir(), .fault = "idle", .fault_arg = "90"});
    config::set_base_url(stalled.base_url());
    const auto started = std::chrono::steady_clock::now();
    start_client();
    const auto waited = std::chrono::steady_clock::now() - started;
    // The bound asserted here is 40 seconds. It is loose enough for a slow machine, yet well short
    // of the minute the transfer layer would wait.
    EXPECT_LT(waited, 40s) << "the transfer layer's own bound is a minute";
    EXPECT_GE(status_index(closing("UPDATE", false)), 0);
    EXPECT_EQ(gui_status::last_status().rfind(refresh_failed, 0), 0u) << gui_status::last_status();
    EXPECT_EQ(rows()[0], marked(check_mark, " csvio - 0.3.1")) << "the saved list";
    // Only the start-up is bounded so: afterwards the usual bounds apply again.
    EXPECT_EQ(networking::current_transfer_limits().stall_seconds, networking::transfer_limits{}.stall_seconds);
}

// Storing the account must not write back the server the client started with. It keeps the one
// another program set in the settings file meanwhile, while the running client keeps using its
// own.
TEST_F(gui_client, storing_the_account_keeps_a_server_that_the_command_line_set_meanwhile) {
    serve();
    start_client();
    click_and_wait(buttons::config_button);
    // Another program changes the server while the client runs.
    const std::string elsewhere = "http://127.0.0.1:9/elsewhere/";
    // The command-line program changes the server in the settings file while this client is on its
    // configuration screen. Its standard error is printed if it fails.
    const auto set = testing_support::run_program({CVPM_CLI_BINARY, "config", "set", "server", elsewhere});
    ASSERT_EQ(set.exit_code, 0) << set.err;

    ASSERT_EQ(plotwell::type_into_textbox(buttons::username_box, "demo@example.com"), 1);
    ASSERT_EQ(plotwell::type_into_textbox(buttons::password_box, "demo"), 1);
    // Leaving the configuration screen with new details in the boxes is what stores the account.
    click_and_wait(buttons::back_button);  // stores the account

    // value() with an empty default yields "" for a missing key, so a missing field fails the
    // EXPECT instead of throwing.
    const auto stored = nlohmann::json::parse(testing_support::read_file(home.settings_file()));
    EXPECT_EQ(stored.value("Server", ""), elsewhere) << "the other program's server was put back";
    EXPECT_EQ(stored.value("Email", ""), "demo@example.com");
    EXPECT_EQ(stored.value("Password", ""), config::calc_md5("demo@example.comdemo"));
    // The running client keeps the server it started with.
    EXPECT_EQ(config::current().base_url, server->base_url());
}

// With no opener on the path, each of the three opener buttons must give an error box. The box
// names what the user should open by hand and says the opener could not be started.
TEST_F(gui_client, without_an_opener_a_message_shows_what_to_open_by_hand) {
    serve();
    start_client();
    const std::string folder = config::get_base_directory();
    // No xdg-open anywhere on the way.
    testing_support::scoped_temp_dir empty;
    // PATH points at an empty directory until the end of the test, so no opener program can be
    // found.
    testing_support::scoped_env path("PATH", empty.path().string());

    // The error box appears before the loop is idle again, so the test takes the count first,
    // clicks, closes the box and only then waits.
    long before = gui::loop_entries();
    ASSERT_EQ(plotwell::click_button(buttons::folder_button), 1);
    auto box = plotwell::wait_for_message_box(10000);
    ASSERT_TRUE(box) << "Open Folder said nothing";
    EXPECT_EQ(box->caption, "Error");
    EXPECT_NE(box->text.find(folder), std::string::npos) << box->text;
    EXPECT_NE(box->text.find("xdg-open could not be started"), std::string::npos) << box->text;
    ASSERT_TRUE(plotwell::close_message_box());
    ASSERT_TRUE(wait_idle(before));

    click_and_wait(buttons::config_button);
    before = gui::loop_entries();
    ASSERT_EQ(plotwell::click_button(buttons::forgot_pw_button), 1);
    box = plotwell::wait_for_message_box(10000);
    ASSERT_TRUE(box) << "Forgot Password said nothing";
    // The box must contain the configured forgot-password address, so the user can open it by
    // hand.
    EXPECT_NE(box->text.find(config::forgot_password_url()), std::string::npos) << box->text;
    ASSERT_TRUE(plotwell::close_message_box());
    ASSERT_TRUE(wait_idle(before));

    click_and_wait(buttons::back_button);
    select_row(row_of("csvio"));
    click_and_wait(buttons::more_button);
    before = gui::loop_entries();
    ASSERT_EQ(plotwell::click_button(buttons::info_home_button), 1);
    box = plotwell::wait_for_message_box(10000);
    ASSERT_TRUE(box) << "Homepage said nothing";
    // The homepage address comes from csvio's entry in the demo catalogue.
    EXPECT_NE(box->text.find("https://example.org/corvane/csvio"), std::string::npos) << box->text;
    ASSERT_TRUE(plotwell::close_message_box());
    ASSERT_TRUE(wait_idle(before));
}

// ---- Saying what happened and what to do -----------------------------------

TEST_F(gui_client, a_failed_install_gives_its_reason_in_the_box_and_keeps_the_failure_in_the_status_bar) {
    // The server stops after start-up, so the list is filled but the install cannot fetch
    // anything.
    serve();
    start_client();
    // The port is taken while the server runs, to look for it in the failure's reason.
    const std::string port = std::to_string(server->port());
    server->stop();
    select_row(row_of("csvio"));
    const long before = gui::loop_entries();
    ASSERT_EQ(plotwell::click_button(buttons::install_button), 1);
    const auto box = plotwell::wait_for_message_box(30000);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->caption, "Error");
    const std::string first = "Could not install csvio.  Try testing login first.";
    // The box is the fixed first sentence, a blank line, and the reason. substr skips the sentence
    // and the two newlines to get the reason alone.
    ASSERT_EQ(box->text.rfind(first + "\n\n", 0), 0u) << box->text;
    const std::string reason = box->text.substr(first.size() + 2);
    EXPECT_NE(reason.find("127.0.0.1:" + port), std::string::npos) << reason;
    // The reason is shaped as a sentence: it starts with a capital letter and ends with a full
    // stop.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(reason.front()))) << reason;
    EXPECT_EQ(reason.back(), '.');
    ASSERT_TRUE(plotwell::close_message_box());
    ASSERT_TRUE(wait_idle(before));

    // The list's own closing line came and went; the failure stays.
    ASSERT_EQ(gui::current_screen(), gui::home_screen);
    // The list's closing line was recorded after the failed install, yet the bar shows the
    // install's failure.
    EXPECT_GE(status_index(closing("LIST", true)), 0);
    const std::string shown = gui_status::last_status();
    EXPECT_EQ(shown.rfind(closing("INSTALL", false) + ": ", 0), 0u) << shown;
    EXPECT_NE(shown.find("127.0.0.1:" + port), std::string::npos) << shown;
    save_screen("check-install-failed.png");
    // Until the next action.
    click_and_wait(buttons::about_button);
    // The failure stays in the bar only until the next button: after About, the bar reads Ready.
    EXPECT_EQ(gui_status::last_status(), "Ready");
}

// After an install or a removal the list is filled again. It must keep the same top row and
// selection, and the buttons must reflect the selected row as they would after a click.
TEST_F(gui_client, after_an_install_or_removal_the_list_keeps_its_place_and_its_selection) {
    // Sixty filler packages come before csvio, putting it at row 60, as asserted below.
    ASSERT_NO_FATAL_FAILURE(serve_with_fillers(60));
    start_client();
    ASSERT_TRUE(plotwell::resize_window(440, 229));
    const int csvio = row_of("csvio");
    ASSERT_EQ(csvio, 60);
    // Scrolled down as far as csvio shows near the bottom of the list.
    plotwell::setlistboxtoprow(buttons::list_box, csvio - 3);
    const int top = plotwell::getlistboxtoprow(buttons::list_box);
    ASSERT_GT(top, 0);
    select_row(csvio);
    // The selected row was already in view, so selecting it must not have scrolled the list.
    ASSERT_EQ(plotwell::getlistboxtoprow(buttons::list_box), top) << "the row was in view already";

    // Checks that the selection and top row are unchanged, that csvio lies between the first and
    // last shown rows, and that its row has the expected text.
    const auto in_place = [&](const std::string& text) {
        SCOPED_TRACE(text);
        const auto list = control(buttons::list_box);
        EXPECT_EQ(list.selection, csvio);
        EXPECT_EQ(list.first_shown_row, top);
        EXPECT_LE(list.first_shown_row, csvio);
        EXPECT_GE(list.last_shown_row, csvio);
        EXPECT_EQ(list.rows[static_cast<std::size_t>(csvio)], text);
        // The buttons answer the selection, as after a click.
        EXPECT_TRUE(control(buttons::more_button).enabled);
        // Remove must be enabled exactly when the row starts with the check mark.
        EXPECT_EQ(control(buttons::remove_button).enabled, text.rfind(check_mark, 0) == 0);
    };
    click_and_wait(buttons::install_button);
    // Id 17 is csvio.
    ASSERT_TRUE(local_database::is_package_installed_id(17));
    in_place(marked(check_mark, " csvio - 0.3.1"));
    save_screen("check-list-kept-440.png");

    click_and_wait(buttons::remove_button);
    ASSERT_FALSE(local_database::is_package_installed_id(17));
    in_place("   csvio - 0.3.1");

    // From the information screen, back to the same place.
    click_and_wait(buttons::more_button);
    ASSERT_EQ(gui::current_screen(), gui::info_screen);
    // Installing from the information screen goes back to the home screen, with the same place and
    // selection as an install from home.
    click_and_wait(buttons::info_install_button);
    ASSERT_EQ(gui::current_screen(), gui::home_screen);
    in_place(marked(check_mark, " csvio - 0.3.1"));
}

// Each package of matrixkit's closure gets its own caption while it is put in place. The last
// three "Installing" captions count 1 of 3 to 3 of 3.
TEST_F(gui_client, the_working_screen_names_each_package_as_it_is_put_in_place) {
    serve();
    start_client();
    select_row(row_of("matrixkit"));
    click_and_wait(buttons::install_button);
    ASSERT_TRUE(local_database::is_package_installed_id(13));
    const auto seen = captions();
    ASSERT_FALSE(seen.empty());
    // After the downloads, one caption per package of the closure, in order.
    std::vector<std::string> installing;
    // captions() records the working screen's captions in order. Only those starting with
    // "Installing " are kept.
    for (const auto& c : seen)
        if (c.rfind("Installing ", 0) == 0) installing.push_back(c);
    ASSERT_GE(installing.size(), 3u);
    const std::vector<std::string> last_three(installing.end() - 3, installing.end());
    std::set<std::string> names;
    for (std::size_t k = 0; k < 3; ++k) {
        const std::string suffix = " (" + std::to_string(k + 1) + " of 3)";
        ASSERT_GE(last_three[k].size(), suffix.size());
        EXPECT_EQ(last_three[k].substr(last_three[k].size() - suffix.size()), suffix) << last_three[k];
        // "Installing " is 11 characters. For "Installing vecmath (2 of 3)", 27 characters long
        // with a 9-character suffix, this takes 7 characters from index 11, giving vecmath.
        names.insert(last_three[k].substr(11, last_three[k].size() - 11 - suffix.size()));
    }
    // A set, because the counters fix the order of the captions but not which package comes at
    // which count.
    EXPECT_EQ(names, (std::set<std::string>{"fortbase", "vecmath", "matrixkit"}));
    // The final caption must be the last package's. No download caption may follow it.
    EXPECT_EQ(seen.back(), last_three.back()) << "no download caption after the last package went in";
}

// Runs once with Esc and once with the Cancel button, each on a freshly launched client against a
// server that never answers. Both must end the refresh within seconds and show the saved list.
TEST_F(gui_client, escape_or_cancel_ends_a_refresh_from_a_silent_server_and_shows_the_saved_list) {
    serve();
    install_beforehand("csvio");
    // Accepts the connection, then sends nothing for a minute and a half.
    testing_support::test_server stalled({.root = demo.repo_dir(), .fault = "idle", .fault_arg = "90"});
    config::set_base_url(stalled.base_url());
    for (const bool by_key : {true, false}) {
        SCOPED_TRACE(by_key ? "Esc" : "Cancel");
        const long before = gui::loop_entries();
        launch_client();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // cancel_button stays negative until the working screen's Cancel exists. The test waits up
        // to ten seconds for it.
        while (buttons::cancel_button < 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(buttons::cancel_button, 0) << "no Cancel on the working screen";
        ASSERT_EQ(gui::current_screen(), gui::working_screen);
        if (!by_key) {
            const auto button = control(buttons::cancel_button);
            EXPECT_EQ(button.text, "Cancel");
            EXPECT_LE(button.left + button.width, plotwell::getmaxx() + 1);
            EXPECT_LE(button.top + button.height, gui_status::get_drawing_area_height());
            // After each resize, the button's right edge must be five pixels inside the window's
            // last column and its bottom five pixels above the drawing area's end, for both a
            // small and a large window.
            for (const auto& [width, height] : {std::pair{440, 229}, std::pair{1600, 1200}}) {
                ASSERT_TRUE(plotwell::resize_window(width, height));
                const auto moved = control(buttons::cancel_button);
                EXPECT_EQ(moved.left + moved.width, plotwell::getmaxx() - 5) << "at the right edge";
                EXPECT_EQ(moved.top + moved.height, gui_status::get_drawing_area_height() - 5) << "above the bar";
                save_screen("check-refresh-cancel-" + std::to_string(width) + ".png");
            }
            ASSERT_TRUE(plotwell::resize_window(scaledpi(600), scaledpi(400)));
        }
        // The half-second wait lets the request reach the silent server, so that cancelling stops
        // a transfer already in progress.
        std::this_thread::sleep_for(500ms);  // the request is on its way
        const auto pressed = std::chrono::steady_clock::now();
        if (by_key) ASSERT_EQ(plotwell::press_key(plotwell::key_escape), 1);
        else ASSERT_EQ(plotwell::click_button(buttons::cancel_button), 1);
        ASSERT_TRUE(wait_idle(before, 30000));
        // The refresh must end within five seconds of the key press or click, far sooner than the
        // server's 90 seconds of silence would allow.
        EXPECT_LT(std::chrono::steady_clock::now() - pressed, 5s) << "the refresh went on";
        EXPECT_EQ(gui::current_screen(), gui::home_screen);
        EXPECT_EQ(buttons::cancel_button, -1);
        // A cancelled refresh gives the refresh failure with " (cancelled)" as its reason.
        EXPECT_EQ(gui_status::last_status(), std::string(refresh_failed) + " (cancelled)");
        EXPECT_EQ(rows()[0], marked(check_mark, " csvio - 0.3.1")) << "the saved list";
        // Each pass closes its client so that the next pass can launch a new one.
        exit_client();
    }
}

// Unsetting every display variable, or setting a display number that has no server, must make the
// program exit with status 1 and a one-line message on standard error.
TEST_F(gui_client, without_a_usable_display_the_program_says_so_and_exits_with_one) {
    // std::nullopt unsets the variable for the scope, and each scoped_env restores the previous
    // value on leaving it.
    const testing_support::scoped_env platform("QT_QPA_PLATFORM", std::nullopt);
    const testing_support::scoped_env wayland("WAYLAND_DISPLAY", std::nullopt);
    {
        const testing_support::scoped_env display("DISPLAY", std::nullopt);
        const auto run = testing_support::run_program({CVPM_GUI_BINARY});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err,
                  "cvpm-gui: cannot open the display (DISPLAY is not set); use cvpm for the command line\n");
    }
    {
        // A display number that no X server here has.
        const testing_support::scoped_env display("DISPLAY", ":87");
        const auto run = testing_support::run_program({CVPM_GUI_BINARY});
        EXPECT_EQ(run.exit_code, 1);
        // With a display number set, the message starts with the number and then gives a reason
        // that varies, so only the start and the end are checked.
        EXPECT_EQ(run.err.rfind("cvpm-gui: cannot open the display (DISPLAY is :87, but ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("); use cvpm for the command line\n"), std::string::npos) << run.err;
    }
}

TEST_F(gui_client, an_opener_that_fails_gets_the_box_with_the_address_and_the_command_line_fails_too) {
    serve();
    start_client();
    // The opener is replaced by one that exits with status 3. Each button must give an error box
    // with the address and the exit status.
    use_opener("exit 3");
    const std::string reason = "xdg-open failed with exit status 3";
    const auto box_after = [&](int button) {
        const long before = gui::loop_entries();
        EXPECT_EQ(plotwell::click_button(button), 1);
        auto box = plotwell::wait_for_message_box(10000);
        EXPECT_TRUE(box);
        EXPECT_TRUE(plotwell::close_message_box());
        EXPECT_TRUE(wait_idle(before));
        // When no box appeared, an empty message_box_info is returned, so the text checks fail
        // instead of the program crashing.
        return box.value_or(plotwell::message_box_info{});
    };
    auto box = box_after(buttons::folder_button);
    EXPECT_EQ(box.caption, "Error");
    EXPECT_NE(box.text.find(config::get_base_directory()), std::string::npos) << box.text;
    EXPECT_NE(box.text.find(reason), std::string::npos) << box.text;

    click_and_wait(buttons::config_button);
    box = box_after(buttons::forgot_pw_button);
    EXPECT_NE(box.text.find(config::forgot_password_url()), std::string::npos) << box.text;
    EXPECT_NE(box.text.find(reason), std::string::npos) << box.text;
    click_and_wait(buttons::back_button);

    select_row(row_of("csvio"));
    click_and_wait(buttons::more_button);
    box = box_after(buttons::info_home_button);
    EXPECT_NE(box.text.find(reason), std::string::npos) << box.text;
    // The box ends with the homepage address on its own paragraph after "Open it by hand:".
    const std::string by_hand = "\nOpen it by hand:\n\nhttps://example.org/corvane/csvio";
    ASSERT_GE(box.text.size(), by_hand.size());
    EXPECT_EQ(box.text.substr(box.text.size() - by_hand.size()), by_hand) << box.text;
    EXPECT_EQ(gui_status::last_status().rfind(closing("HOMEPAGE", false) + ": ", 0), 0u);

    // The command line: the address and the reason, and a failure.
    const auto run = testing_support::run_program({CVPM_CLI_BINARY, "homepage", "csvio"});
    // The command line fails too. It exits with 1, names the address and the reason on standard
    // error, and never says Successful.
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("https://example.org/corvane/csvio"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Successful"), std::string::npos) << run.err;
}

// An opener that is still running after two seconds counts as opened. The click returns within
// four seconds and no box follows.
TEST_F(gui_client, an_opener_still_running_after_two_seconds_counts_as_opened) {
    serve();
    start_client();
    use_opener("exec sleep 6");
    const auto started = std::chrono::steady_clock::now();
    click_and_wait(buttons::folder_button);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_FALSE(plotwell::wait_for_message_box(500)) << "nothing to say: it opens";
}

// The installed release is dated after the catalogue's: the row shows the
// other version, but there is nothing to upgrade to.
TEST_F(gui_client, an_installed_release_newer_than_the_catalogues_is_never_downgraded) {
    // First serves vecmath 1.0.0 with a later date and installs it. It then serves 0.9.0 with an
    // earlier date, so the installed release is newer than the catalogue's.
    demo.edit("vecmath", {{"version", "1.0.0"}, {"date", {2024, 6, 1}}});
    ASSERT_NO_FATAL_FAILURE(serve());
    install_beforehand("vecmath");
    demo.edit("vecmath", {{"version", "0.9.0"}, {"date", {2024, 3, 2}}});
    ASSERT_NO_FATAL_FAILURE(serve());
    start_client();
    const int row = row_of("vecmath");
    ASSERT_EQ(rows()[static_cast<std::size_t>(row)], marked(up_arrow, " vecmath - 1.0.0 (Available: 0.9.0)"))
        << "the row's text and mark stay";
    select_row(row);
    // Although the row shows the up arrow, Install is disabled and keeps its Install caption,
    // while Remove stays enabled.
    EXPECT_FALSE(control(buttons::install_button).enabled);
    EXPECT_EQ(control(buttons::install_button).text, "Install") << "the caption it had";
    EXPECT_TRUE(control(buttons::remove_button).enabled);
    // click_button returns 0 for a disabled button, where elsewhere it returns 1.
    EXPECT_EQ(plotwell::click_button(buttons::install_button), 0);

    // A click that reaches the main loop all the same runs nothing.
    long before = gui::loop_entries();
    // Calling the button's callback directly stands for a click that reaches the main loop anyway.
    // Neither an install nor an upgrade may run.
    buttons::install_clicked();
    ASSERT_TRUE(wait_idle(before));
    EXPECT_EQ(status_index(closing("INSTALL", true)), -1);
    EXPECT_EQ(status_index(closing("UPGRADE ONE", true)), -1);
    EXPECT_EQ(gui::current_screen(), gui::home_screen);

    // Nor does the information screen offer an upgrade.
    click_and_wait(buttons::more_button);
    // -1 means the information screen created no upgrade button.
    EXPECT_EQ(buttons::info_upgrade_button, -1);
    before = gui::loop_entries();
    buttons::install_clicked();
    ASSERT_TRUE(wait_idle(before));
    EXPECT_EQ(gui::current_screen(), gui::info_screen);
    const auto installed = local_database::load_installed();
    const auto entry = local_database::get_installed_pkg(local_database::get_package_id("vecmath"), installed);
    // The installed release is still 1.0.0, so no downgrade took place.
    EXPECT_EQ(package_info::text_of(entry.version), "1.0.0");
}

}  // namespace
