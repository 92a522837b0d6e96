// The screens: the working screen's font fitting and progress line, the
// transition's order, the information text's scrolling, and the about
// screen's picture and back button.
#include "gui/screens.h"

#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <numeric>

#include "config/config.h"
#include "gui/buttons.h"
#include "gui/client.h"
#include "gui/gui_status.h"
#include "gui/gui_test_fixture.h"
#include "toolkit/plotwell.h"

namespace {

using namespace gui_testing;
using plotwell::scaledpi;

TEST(scramble_indices, orders_every_cell_exactly_once) {
    for (int n : {1, 2, 7, 120 * 64}) {
        auto order = screens::scramble_indices(n);
        std::vector<int> expected(n);
        std::iota(expected.begin(), expected.end(), 1);
        std::sort(order.begin(), order.end());
        EXPECT_EQ(order, expected) << n;
    }
    const auto big = screens::scramble_indices(120 * 64);
    EXPECT_FALSE(std::is_sorted(big.begin(), big.end())) << "the cells are not shuffled";
}

TEST(working_font_size, takes_the_largest_even_size_whose_width_is_below_the_room) {
    // A message whose width is ten pixels per unit of design size.
    const auto ten_per_size = [](int size) { return 10 * size; };
    const struct {
        int available;
        int size;
    } cases[] = {
        {700, 64},  // fits at once
        {640, 62},  // a width equal to the room does not fit
        {401, 40},
        {21, 2},    // fits only at the smallest size
        {15, 2},    // fits nowhere: the smallest positive size
        {-5, 2},    // a window narrower than its margins
    };
    for (const auto& c : cases)
        EXPECT_EQ(screens::working_font_size(c.available, ten_per_size), c.size) << c.available;
}

TEST(progress_caption, shows_bytes_and_percentage) {
    using operations::progress_info;
    const struct {
        progress_info progress;
        const char* caption;
    } cases[] = {
        {{"Downloading csvio", 512, 901}, "Downloading csvio: 512 bytes of 901 bytes (56%)"},
        {{"Downloading vecmath", 1536, 4096}, "Downloading vecmath: 1.5 KB of 4.0 KB (37%)"},
        {{"Downloading big", 3 * 1024 * 1024, std::nullopt}, "Downloading big: 3.0 MB"},
        {{"Downloading one", 1, std::nullopt}, "Downloading one: 1 byte"},
        {{"Downloading empty", 0, 0}, "Downloading empty: 0 bytes of 0 bytes (100%)"},
        // A server that sends more than it announced never shows more than 100%.
        {{"Downloading liar", 900, 600}, "Downloading liar: 900 bytes of 600 bytes (100%)"},
    };
    for (const auto& c : cases) EXPECT_EQ(screens::progress_caption(c.progress), c.caption);
}

using gui_screens = client_fixture;

TEST_F(gui_screens, an_information_text_taller_than_its_area_scrolls_to_its_last_line) {
    serve();
    start_client();
    select_row(row_of("matrixkit"));
    click_and_wait(buttons::more_button);
    ASSERT_EQ(gui::current_screen(), gui::info_screen);
    EXPECT_EQ(buttons::info_scrollbar, -1) << "the text fits the first window";
    save_screen("screen-information.png");

    // Smaller: the redraw fetches the text again and it no longer fits.
    ASSERT_TRUE(plotwell::resize_window(420, 230));
    const int bar = buttons::info_scrollbar;
    ASSERT_GE(bar, 0);
    const auto info = control(bar);
    EXPECT_EQ(info.kind, plotwell::control_kind::scrollbar);
    EXPECT_TRUE(info.vertical);
    EXPECT_EQ(info.minimum, 0);
    ASSERT_GT(info.maximum, 0);

    const int W = plotwell::getmaxx();
    const int H = gui_status::get_drawing_area_height();
    const int area_bottom = H - scaledpi(34) - 10;  // the text area ends above the buttons
    const int line = scaledpi(16);
    const int text_right = W - scaledpi(14) - 1;
    EXPECT_EQ(plotwell::move_scrollbar(bar, info.maximum), info.maximum);
    ASSERT_TRUE(plotwell::wait_for_callbacks(5000));
    // At the end of the range the last line ("Not Installed") sits just above
    // the area's bottom, and nothing of the text is left below it.
    EXPECT_TRUE(has_dark_pixel(10, area_bottom - line, text_right, area_bottom));
    EXPECT_FALSE(has_dark_pixel(10, area_bottom + 1, text_right, H - scaledpi(34)));

    // Back to a size where it fits: no scroll bar is left.
    ASSERT_TRUE(plotwell::resize_window(scaledpi(600), scaledpi(400)));
    EXPECT_EQ(buttons::info_scrollbar, -1);
    EXPECT_TRUE(controls_of_kind(plotwell::control_kind::scrollbar).empty());
}

TEST_F(gui_screens, the_about_screen_shows_the_logo_and_one_back_button) {
    serve();
    start_client();
    click_and_wait(buttons::about_button);
    ASSERT_EQ(gui::current_screen(), gui::about_screen);
    save_screen("screen-about.png");

    const QImage logo(QString::fromStdString(config::get_executable_directory() + "about.bmp"));
    ASSERT_EQ(logo.size(), QSize(228, 121)) << "about.bmp is missing next to the program";
    const auto logo_matches = [&] {
        const int x0 = plotwell::getmaxx() / 2 - 113, y0 = plotwell::getmaxy() / 2 - 60;
        int differing = 0;
        for (int y = 0; y < logo.height(); y += 3)
            for (int x = 0; x < logo.width(); x += 3) {
                const QRgb c = logo.pixel(x, y);
                const int expected = qRed(c) | qGreen(c) << 8 | qBlue(c) << 16;
                if (plotwell::page_pixel(x0 + x, y0 + y) != expected) ++differing;
            }
        return differing;
    };
    EXPECT_EQ(logo_matches(), 0);

    const auto back_buttons = [&] {
        int n = 0;
        for (int id : controls_of_kind(plotwell::control_kind::button))
            if (control(id).text == "\xE2\x9D\xAE") ++n;
        return n;
    };
    EXPECT_EQ(back_buttons(), 1);
    EXPECT_EQ(control(buttons::back_button).font_cell_height, scaledpi(24));
    ASSERT_TRUE(plotwell::resize_window(700, 480));
    EXPECT_EQ(back_buttons(), 1) << "a redraw creates no second back button";
    EXPECT_EQ(logo_matches(), 0) << "the logo moves with the window's middle";

    click_and_wait(buttons::back_button);
    EXPECT_EQ(gui::current_screen(), gui::home_screen);
    EXPECT_EQ(back_buttons(), 0);
}

}  // namespace
