// The controls: where they are, what selecting a row does to them, and the
// information screen's buttons, driven through the toolkit as a user would.
#include "gui/buttons.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gui/client.h"
#include "gui/gui_status.h"
#include "gui/gui_test_fixture.h"
#include "toolkit/plotwell.h"

namespace {

using namespace gui_testing;
using plotwell::scaledpi;

// The cases cover both row prefixes (the mark and three blanks), a hyphen inside a name, and rows
// with no separator or no name before it.
TEST(package_name_from_infoline, cuts_a_list_row_down_to_the_package_name) {
    const struct {
        std::string row;
        std::string name;
    } cases[] = {
        {std::string(check_mark) + " alpha - 1.0", "alpha"},  // the mark's three bytes are skipped
        {"   beta - 2.0", "beta"},
        {std::string(up_arrow) + " gamma - 1.0 (Available: 1.1)", "gamma"},
        {"   plotline-classic - 1.7.3", "plotline-classic"},  // a hyphen inside the name
        {"   no separator", ""},
        {std::string(check_mark) + " - 1.0", ""},  // nothing before the separator
        {"", ""},
    };
    for (const auto& c : cases) {
        // The function cuts the string in place, so each case works on a copy of its row.
        std::string txt = c.row;
        buttons::package_name_from_infoline(txt);
        EXPECT_EQ(txt, c.name) << "row '" << c.row << "'";
    }
}

// Lets a whole placement be compared with == and, through operator<< below, printed in a failure
// message.
struct rect {
    int left, top, width, height;
    bool operator==(const rect&) const = default;
};

std::ostream& operator<<(std::ostream& out, const rect& r) {
    return out << "(" << r.left << ", " << r.top << ", " << r.width << " x " << r.height << ")";
}

using gui_controls = client_fixture;

// At 96 dpi w=100, h=24 and g=5. The bottom group climbs from y = H-29 in steps of 29, and the top
// group goes down from 5: Install at 5, Remove at 34, More Info at 63. The list starts at w+10 =
// 110 and is W-w-20 wide, which is 479 when W = getmaxx() = 599.
TEST_F(gui_controls, home_controls_sit_where_the_layout_puts_them_before_and_after_a_resize) {
    serve();
    start_client();
    const int w = scaledpi(100), h = scaledpi(24), g = scaledpi(5);
    auto where = [&](int id) {
        const auto c = control(id);
        return rect{c.left, c.top, c.width, c.height};
    };
    auto check_layout = [&] {
        const int W = plotwell::getmaxx();
        const int H = gui_status::get_drawing_area_height();
        const int y = H - 5 - h;
        const struct {
            const char* caption;
            int id;
            rect expected;
        } cases[] = {
            {"Exit", buttons::exit_button, {5, y, w, h}},
            {"About", buttons::about_button, {5, y - (h + g), w, h}},
            {"Config", buttons::config_button, {5, y - 2 * (h + g), w, h}},
            {"Open Folder", buttons::folder_button, {5, y - 3 * (h + g), w, h}},
            {"Install", buttons::install_button, {5, 5, w, h}},
            {"Remove", buttons::remove_button, {5, 5 + (h + g), w, h}},
            {"More Info", buttons::more_button, {5, 5 + 2 * (h + g), w, h}},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(control(c.id).text, c.caption);
            EXPECT_EQ(where(c.id), c.expected) << c.caption;
            EXPECT_EQ(control(c.id).font_cell_height, scaledpi(16)) << c.caption;
        }
        EXPECT_EQ(where(buttons::list_box), (rect{w + 10, scaledpi(32), W - w - 20, H - scaledpi(37)}));
    };
    // The window opens at s(600) x s(400); getmaxx and getmaxy give the last pixel index, hence
    // the -1.
    EXPECT_EQ(plotwell::getmaxx(), scaledpi(600) - 1);
    EXPECT_EQ(plotwell::getmaxy(), scaledpi(400) - 1);
    check_layout();
    // The layout is checked again after the resize, so every position must follow the new W and H
    // rather than the size at start.
    ASSERT_TRUE(plotwell::resize_window(760, 520));
    check_layout();
    EXPECT_EQ(rows().size(), 7u) << "a redraw keeps the list's rows";
    EXPECT_EQ(gui::current_screen(), gui::home_screen);
}

TEST_F(gui_controls, selecting_a_row_enables_and_relabels_the_home_buttons) {
    ASSERT_NO_FATAL_FAILURE(serve_with_upgrade_pending());
    start_client();
    const auto button = [&](int id) { return control(id); };
    for (int id : {buttons::install_button.load(), buttons::remove_button.load(), buttons::more_button.load()})
        EXPECT_FALSE(button(id).enabled) << "nothing is selected yet";

    // In this order, so that a kept caption shows.
    const struct {
        const char* package;
        const char* install_caption;
        bool install_enabled;
        bool remove_enabled;
    } steps[] = {
        {"vecmath", "Upgrade", true, true},    // installed, the server has 0.9.0
        {"fortbase", "Upgrade", false, true},  // installed and current: caption kept, disabled
        {"csvio", "Install", true, false},     // not installed
        {"fortbase", "Install", false, true},
    };
    // Each step selects a row and checks the captions and enabled states that the selection
    // handler left behind.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.package);
        const int row = row_of(s.package);
        ASSERT_GE(row, 0);
        select_row(row);
        EXPECT_EQ(button(buttons::install_button).text, s.install_caption);
        EXPECT_EQ(button(buttons::install_button).enabled, s.install_enabled);
        EXPECT_EQ(button(buttons::remove_button).enabled, s.remove_enabled);
        EXPECT_TRUE(button(buttons::more_button).enabled);
    }
    // vecmath is selected again before the snapshot, so the picture shows Upgrade enabled.
    select_row(row_of("vecmath"));
    save_screen("screen-home.png");

    // Selecting -1 clears the selection, and every button that acts on a package must then be
    // disabled.
    select_row(-1);
    for (int id : {buttons::install_button.load(), buttons::remove_button.load(), buttons::more_button.load()})
        EXPECT_FALSE(button(id).enabled) << "the selection was cleared";
}

// At 96 dpi the row starts at x=5, with License at 115, Homepage at 225 and Upgrade at 335. The
// row ends at 435, plus a 5-pixel margin: the 440 of minimum_window_width.
TEST_F(gui_controls, the_information_buttons_match_the_package_shown) {
    ASSERT_NO_FATAL_FAILURE(serve_with_upgrade_pending());
    start_client();
    const int w = scaledpi(100), h = scaledpi(24);
    const struct {
        const char* package;
        const char* first_caption;
        bool upgrade_button;
    } cases[] = {
        {"csvio", "Install", false},   // the first row
        {"fortbase", "Remove", false},
        {"vecmath", "Remove", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        select_row(row_of(c.package));
        click_and_wait(buttons::more_button);
        ASSERT_EQ(gui::current_screen(), gui::info_screen);
        const int y = gui_status::get_drawing_area_height() - h - 5;
        const auto first = control(buttons::info_install_button);
        EXPECT_EQ(first.text, c.first_caption);
        EXPECT_EQ((rect{first.left, first.top, first.width, first.height}), (rect{5, y, w, h}));
        const auto license = control(buttons::info_license_button);
        EXPECT_EQ(license.text, "License");
        EXPECT_FALSE(license.enabled) << "there is no licence text to show";
        // Only position is compared here; the width and height left out are zero on both sides.
        EXPECT_EQ((rect{license.left, license.top}), (rect{w + 15, y}));
        const auto homepage = control(buttons::info_home_button);
        EXPECT_EQ(homepage.text, "Homepage");
        EXPECT_EQ((rect{homepage.left, homepage.top}), (rect{2 * w + 25, y}));
        if (c.upgrade_button) {
            const auto upgrade = control(buttons::info_upgrade_button);
            EXPECT_EQ(upgrade.text, "Upgrade");
            EXPECT_EQ((rect{upgrade.left, upgrade.top}), (rect{3 * w + 35, y}));
        } else {
            // Without a pending upgrade, no fourth button is created and its id stays -1.
            EXPECT_EQ(buttons::info_upgrade_button, -1);
        }
        const auto back = control(buttons::back_button);
        EXPECT_EQ(back.text, "\xE2\x9D\xAE");  // U+276E
        EXPECT_EQ((rect{back.left, back.top, back.width, back.height}),
                  (rect{5, 5, scaledpi(32), scaledpi(32)}));

        // Going back must remove the information controls, reset the status to Ready and keep the
        // list's rows.
        click_and_wait(buttons::back_button);
        ASSERT_EQ(gui::current_screen(), gui::home_screen);
        EXPECT_EQ(buttons::info_install_button, -1);
        EXPECT_EQ(buttons::info_upgrade_button, -1);
        EXPECT_EQ(gui_status::last_status(), "Ready");
        EXPECT_EQ(rows().size(), 7u);
    }
}

TEST_F(gui_controls, typing_a_name_selects_its_row_as_a_click_would) {
    ASSERT_NO_FATAL_FAILURE(serve_with_upgrade_pending());
    start_client();
    const struct {
        const char* typed;
        const char* package;  // "" when the selection stays where it was
        const char* install_caption;
    } steps[] = {
        {"plotline-", "plotline-classic", "Install"},  // past the row that is a prefix
        {"VEC", "vecmath", "Upgrade"},                 // a marked row, any case
        {"fo", "fortbase", "Upgrade"},
        {"zz", "", "Upgrade"},                         // no such name: nothing changes
        {"c", "csvio", "Install"},
    };
    // Carries the expected selection across steps, so a step whose name matches nothing ("zz")
    // expects the row selected before it to stay selected.
    int selected = -1;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.typed);
        // A pause ends the previous search.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // wait_for_callbacks lets the selection handler finish before the buttons are inspected.
        ASSERT_EQ(plotwell::type_into_listbox(buttons::list_box, step.typed), 1);
        ASSERT_TRUE(plotwell::wait_for_callbacks(5000));
        // An empty package string marks a step whose typing should not move the selection.
        if (*step.package) selected = row_of(step.package);
        EXPECT_EQ(plotwell::getlistboxselection(buttons::list_box), selected);
        // The selection handler ran: the buttons follow the row.
        EXPECT_TRUE(control(buttons::more_button).enabled);
        EXPECT_EQ(control(buttons::install_button).text, step.install_caption);
    }
}

// Resizing to 1 x 1 is clamped to the minimum window size, the tightest layout each screen must
// fit.
TEST_F(gui_controls, at_the_smallest_window_size_every_control_of_every_screen_is_whole_and_apart) {
    ASSERT_NO_FATAL_FAILURE(serve_with_upgrade_pending());
    start_client();
    ASSERT_TRUE(plotwell::resize_window(1, 1));
    // getmaxx() is the last column, so adding 1 gives the width.
    const int W = plotwell::getmaxx() + 1;
    // Confirms that the window shrank, so the checks below do not just repeat the default size.
    EXPECT_LT(W, scaledpi(600)) << "the window did shrink";
    const auto check_screen = [&](const char* screen) {
        SCOPED_TRACE(screen);
        const int H = gui_status::get_drawing_area_height();
        std::vector<rect> seen;
        for (auto kind : {plotwell::control_kind::button, plotwell::control_kind::listbox,
                          plotwell::control_kind::textbox, plotwell::control_kind::scrollbar})
            for (int id : controls_of_kind(kind)) {
                const auto c = control(id);
                const rect r{c.left, c.top, c.width, c.height};
                // Each control must lie whole inside the window's width and the drawing area's
                // height.
                EXPECT_TRUE(c.left >= 0 && c.top >= 0 && c.left + c.width <= W && c.top + c.height <= H)
                    << c.text << " " << r << " outside " << W << " x " << H;
                for (const rect& o : seen)
                    EXPECT_FALSE(r.left < o.left + o.width && o.left < r.left + r.width &&
                                 r.top < o.top + o.height && o.top < r.top + r.height)
                        << c.text << " " << r << " meets " << o;
                seen.push_back(r);
            }
        // Guards against a screen whose controls went unlisted, which would otherwise pass with
        // nothing checked.
        EXPECT_GE(seen.size(), 1u);
    };
    check_screen("home");
    // The information screen with the most buttons: an installed package with an upgrade.
    select_row(row_of("vecmath"));
    click_and_wait(buttons::more_button);
    // Checks that the fourth button exists, so the widest row of the information screen is the one
    // measured.
    ASSERT_GE(buttons::info_upgrade_button, 0);
    check_screen("information");
    click_and_wait(buttons::back_button);
    // Config and About are home-screen buttons, so each screen is left through Back before the
    // next one is opened.
    click_and_wait(buttons::config_button);
    check_screen("configuration");
    click_and_wait(buttons::back_button);
    click_and_wait(buttons::about_button);
    check_screen("about");
    click_and_wait(buttons::back_button);
}

}  // namespace
