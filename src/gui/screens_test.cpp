// The screens: the working screen's font fitting and progress line, the
// transition's order, the information text's scrolling, and the about
// screen's picture and back button.
#include "gui/screens.h"

#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <string>
#include <utility>
#include <thread>

#include "config/config.h"
#include "gui/buttons.h"
#include "gui/client.h"
#include "gui/gui_status.h"
#include "gui/gui_test_fixture.h"
#include "operations/operations.h"
#include "gui/screens_state.h"
#include "testing/test_server.h"
#include "toolkit/plotwell.h"

namespace {

using namespace gui_testing;
using namespace std::chrono_literals;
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

TEST(fit_progress_caption, shortens_the_name_and_keeps_the_figures) {
    // Eight pixels per byte.
    const auto width_of = [](std::string_view text) { return static_cast<int>(text.size()) * 8; };
    const operations::progress_info long_name{"Downloading sparsesolve-professional-edition", 1536, 4096};
    const std::string figures = ": 1.5 KB of 4.0 KB (37%)";
    const std::string ellipsis = "\xE2\x80\xA6";
    const struct {
        operations::progress_info progress;
        int available;
        std::string caption;
    } cases[] = {
        // Room enough: unchanged.
        {long_name, 1000, "Downloading sparsesolve-professional-edition" + figures},
        // The name gives way from its end.
        {long_name, 8 * 40, "Downloading s" + ellipsis + figures},
        {long_name, 8 * 50, "Downloading sparsesolve" + ellipsis + figures},
        // No room even for the figures: they stay whole, the name goes.
        {long_name, 80, ellipsis + figures},
        // A name is cut between characters, never inside one (U+00E9 is two bytes).
        {{"Downloading caf\xC3\xA9-\xC3\xA9l\xC3\xA9gant", 1, std::nullopt}, 8 * (16 + 3 + 8),
         "Downloading caf" + ellipsis + ": 1 byte"},
    };
    for (const auto& c : cases) {
        const std::string fitted = screens::fit_progress_caption(c.progress, c.available, width_of);
        EXPECT_EQ(fitted, c.caption) << c.available;
    }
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

// Rows of the drawing area with at least `n` black pixels: only the progress
// bar's outline is that long.
int long_black_rows(int n) {
    int rows = 0;
    const int W = plotwell::getmaxx();
    for (int y = 0; y < gui_status::get_drawing_area_height(); ++y)
        if (count_colour(0, 0, y, W + 1, y + 1) >= n) ++rows;
    return rows;
}

int bar_pixels() {
    return count_colour(screens::progress_bar_colour, 0, 0, plotwell::getmaxx() + 1,
                        gui_status::get_drawing_area_height());
}

TEST_F(gui_screens, at_the_smallest_window_size_the_download_progress_stays_inside_the_drawing_area) {
    serve();
    start_client();
    ASSERT_TRUE(plotwell::resize_window(1, 1));  // the window stops at its minimum
    testing_support::test_server slow({.root = demo.repo_dir(), .fault = "slow_drip", .fault_arg = "6"});
    config::set_base_url(slow.base_url());
    select_row(row_of("csvio"));
    const long before = gui::loop_entries();
    ASSERT_EQ(plotwell::click_button(buttons::install_button), 1);

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (bar_pixels() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_GT(bar_pixels(), 0) << "the bar is not in the drawing area";
    // The caption lies between the bar and the status bar, clear of both
    // side edges.
    const int W = plotwell::getmaxx();
    const int H = gui_status::get_drawing_area_height();
    int bar_bottom = 0;
    for (int y = 0; y < H; ++y)
        if (count_colour(screens::progress_bar_colour, 0, y, W + 1, y + 1) > 0) bar_bottom = y;
    EXPECT_TRUE(has_dark_pixel(0, bar_bottom + 3, W + 1, H)) << "no caption below the bar";
    EXPECT_FALSE(has_dark_pixel(0, bar_bottom + 3, 2, H)) << "the caption is cut at the left";
    EXPECT_FALSE(has_dark_pixel(W - 1, bar_bottom + 3, W + 1, H)) << "the caption is cut at the right";
    ASSERT_TRUE(wait_idle(before, 60000));
}

TEST_F(gui_screens, a_failed_download_leaves_no_progress_under_its_error_box) {
    serve();
    start_client();
    // Sends each archive whole and then breaks off, short of what it promised.
    testing_support::test_server cut({.root = demo.repo_dir(), .fault = "cut_body"});
    config::set_base_url(cut.base_url());
    select_row(row_of("csvio"));
    const long before = gui::loop_entries();
    ASSERT_EQ(plotwell::click_button(buttons::install_button), 1);
    const auto box = plotwell::wait_for_message_box(30000);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->caption, "Error");
    EXPECT_EQ(gui::current_screen(), gui::working_screen);
    EXPECT_EQ(bar_pixels(), 0);
    EXPECT_EQ(long_black_rows(scaledpi(300)), 0) << "the bar's outline is still there";
    ASSERT_TRUE(plotwell::close_message_box());
    ASSERT_TRUE(wait_idle(before, 60000));
}

TEST_F(gui_screens, the_information_text_scrolls_by_lines_by_pages_and_with_the_wheel) {
    serve();
    start_client();
    ASSERT_TRUE(plotwell::resize_window(1, 1));
    select_row(row_of("matrixkit"));
    click_and_wait(buttons::more_button);
    const int bar = buttons::info_scrollbar;
    ASSERT_GE(bar, 0) << "the text should not fit the smallest window";
    const auto info = control(bar);
    plotwell::settextstyle(1, 0, scaledpi(16));
    const int line = plotwell::textheight("Ag");
    const int text_top = scaledpi(32) + 10;
    ASSERT_GT(info.maximum, line);

    const auto position_after = [&](auto action) {
        plotwell::move_scrollbar(bar, 0);
        EXPECT_TRUE(plotwell::wait_for_callbacks(5000));
        action();
        EXPECT_TRUE(plotwell::wait_for_callbacks(5000));
        return control(bar).position;
    };
    const int three_lines = std::min(3 * line, info.maximum);
    EXPECT_EQ(position_after([&] { plotwell::turn_wheel(40, text_top + 20, 1); }), three_lines) << "over the text";
    EXPECT_EQ(position_after([&] { plotwell::turn_wheel(info.left + info.width / 2, info.top + 30, 1); }),
              three_lines)
        << "over the bar";
    EXPECT_EQ(position_after([&] { plotwell::turn_wheel(info.left - 40, gui_status::get_drawing_area_height() - 5, 1); }),
              0)
        << "over the buttons below the text";
    EXPECT_EQ(position_after([&] { plotwell::click_scrollbar(bar, info.width / 2, info.height - 3); }), line)
        << "the down arrow";
    // The trough just above the down arrow; the slider sits at the top.
    EXPECT_GT(position_after([&] { plotwell::click_scrollbar(bar, info.width / 2, info.height - info.width - 4); }),
              line)
        << "the trough";

    // The text follows: the wheel over it redraws it further up.
    const auto text_pixels = [&] {
        std::vector<int> pixels;
        for (int y = text_top; y < text_top + 3 * line; ++y)
            for (int x = 10; x < info.left; ++x) pixels.push_back(plotwell::page_pixel(x, y));
        return pixels;
    };
    plotwell::move_scrollbar(bar, 0);
    ASSERT_TRUE(plotwell::wait_for_callbacks(5000));
    const auto at_top = text_pixels();
    plotwell::turn_wheel(40, text_top + 20, 1);
    ASSERT_TRUE(plotwell::wait_for_callbacks(5000));
    EXPECT_NE(text_pixels(), at_top);
}

// A width of one pixel a byte, so the cases read as character counts.
TEST(elide_middle, cuts_the_middle_of_the_detail_and_keeps_both_ends) {
    const auto width_of = [](std::string_view text) { return static_cast<int>(text.size()); };
    const std::string ellipsis = "\xE2\x80\xA6";  // three bytes here
    const struct {
        const char* text;
        std::size_t keep_from;
        int available;
        std::string shown;
    } cases[] = {
        {"fits as it is", 0, 13, "fits as it is"},
        {"Head: 012345678901234567890123456789", 6, 29, "Head: 0123456789" + ellipsis + "0123456789"},
        {"Head: 012345678901234567890123456789", 6, 21, "Head: 012345" + ellipsis + "456789"},
        // Fewer than twelve characters of the detail would be left: the
        // whole text gives way instead.
        {"Head: 012345678901234567890123456789", 6, 20, "Head: 012" + ellipsis + "23456789"},
        {"A long head: 0123456789", 13, 12, "A lon" + ellipsis + "6789"},
        {"abc", 0, 2, ellipsis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string shown = gui_status::elide_middle(c.text, c.keep_from, c.available, width_of);
        EXPECT_EQ(shown, c.shown);
        if (shown != ellipsis) {
            EXPECT_LE(width_of(shown), c.available);
        }
    }
    // Never inside a character: "é" is two bytes.
    std::string accented = "x: ";
    for (int k = 0; k < 20; ++k) accented += "\xC3\xA9";
    for (int available = 6 + 24; available < 3 + 40; ++available) {
        const std::string shown = gui_status::elide_middle(accented, 3, available, width_of);
        const std::size_t cut = shown.find(ellipsis);
        ASSERT_NE(cut, std::string::npos) << available;
        EXPECT_EQ(shown.substr(0, 3), "x: ");
        EXPECT_EQ((shown.size() - cut - ellipsis.size()) % 2, 0u) << available;
        EXPECT_EQ((cut - 3) % 2, 0u) << available;
    }
}

TEST_F(gui_screens, a_failed_refresh_too_long_for_the_status_bar_shows_its_start_and_end_and_all_on_demand) {
    serve();
    server->stop();
    start_client();
    const std::string whole = gui_status::last_status();
    const std::string head = "Could not refresh the catalogue: showing the saved list (";
    ASSERT_EQ(whole.rfind(head, 0), 0u) << whole;
    for (const auto& [width, height] : {std::pair{600, 400}, std::pair{440, 229}, std::pair{1600, 1200}}) {
        SCOPED_TRACE(width);
        ASSERT_TRUE(plotwell::resize_window(width, height));
        const std::string shown = gui_status::shown_status();
        const int W = plotwell::getmaxx();
        const int bar_top = plotwell::getmaxy() - scaledpi(20);
        // Nothing drawn in the last pixels of the bar: no text cut at the edge.
        EXPECT_FALSE(has_dark_pixel(W - 3, bar_top + 2, W + 1, plotwell::getmaxy() + 1));
        save_screen("check-status-" + std::to_string(width) + ".png");
        if (shown == whole) {
            EXPECT_FALSE(plotwell::hover(W / 2, bar_top + 10)) << "a whole text needs no tooltip";
            continue;
        }
        EXPECT_LT(width, 1600);
        // The sentence whole when there is room for it, the reason's start and end.
        EXPECT_NE(shown.find("\xE2\x80\xA6"), std::string::npos) << shown;
        EXPECT_EQ(shown.back(), ')') << shown;
        EXPECT_EQ(shown.substr(0, 20), whole.substr(0, 20)) << shown;
        if (width == 600) {
            EXPECT_EQ(shown.rfind(head, 0), 0u) << shown;
        }
        // The whole text: in the tooltip, and in a box after a click.
        EXPECT_EQ(plotwell::hover(W / 2, bar_top + 10), whole);
        ASSERT_EQ(plotwell::click_area(gui_status::status_area()), 1);
        const auto box = plotwell::wait_for_message_box(5000);
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text, whole);
        ASSERT_TRUE(plotwell::close_message_box());
        ASSERT_TRUE(plotwell::wait_for_callbacks(5000));
    }
}

// The information screen lays itself out again from the text it has; the
// resize handler runs no operation beside the main loop's.
TEST_F(gui_screens, resizing_the_information_screen_while_homepage_runs_keeps_its_failure_in_view) {
    serve();
    start_client();
    use_opener("sleep 1; exit 3");
    select_row(row_of("csvio"));
    click_and_wait(buttons::more_button);
    ASSERT_EQ(gui::current_screen(), gui::info_screen);
    const std::size_t lines_before = statuses().size();

    const long before = gui::loop_entries();
    ASSERT_EQ(plotwell::click_button(buttons::info_home_button), 1);
    std::this_thread::sleep_for(300ms);  // the opener runs
    ASSERT_TRUE(plotwell::resize_window(700, 480));
    ASSERT_TRUE(plotwell::resize_window(640, 430));
    const auto box = plotwell::wait_for_message_box(10000);
    ASSERT_TRUE(box);
    EXPECT_NE(box->text.find("xdg-open failed with exit status 3"), std::string::npos) << box->text;
    ASSERT_TRUE(plotwell::close_message_box());
    ASSERT_TRUE(wait_idle(before));
    ASSERT_TRUE(plotwell::resize_window(scaledpi(600), scaledpi(400)));

    const std::string failure = gui_status::last_status();
    EXPECT_EQ(failure.rfind(operations::closing_message("HOMEPAGE", false) + ": could not open csvio's web page ", 0),
              0u)
        << failure;
    EXPECT_NE(failure.find("xdg-open failed with exit status 3"), std::string::npos) << failure;
    const auto lines = statuses();
    for (std::size_t k = lines_before; k < lines.size(); ++k)
        EXPECT_EQ(lines[k].text.find("'INFO'"), std::string::npos) << "an operation ran for a redraw: " << lines[k].text;
    // The text is still there, drawn for the new size.
    EXPECT_TRUE(has_dark_pixel(10, scaledpi(32) + 10, plotwell::getmaxx() - 20, scaledpi(32) + 30));
    for (const auto& [width, height] : {std::pair{440, 229}, std::pair{1600, 1200}}) {
        ASSERT_TRUE(plotwell::resize_window(width, height));
        EXPECT_TRUE(has_dark_pixel(10, scaledpi(32) + 10, plotwell::getmaxx() - 20, scaledpi(32) + 30)) << width;
        save_screen("check-info-homepage-failed-" + std::to_string(width) + ".png");
    }
}

// Bytes a screen would not draw as text: control characters other than the
// line feed that separates lines of our own.
std::string control_bytes_in(const std::string& text) {
    std::string found;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) found += std::to_string(int(c)) + " ";
    return found;
}

// A catalogue whose texts carry escape sequences and line ends: a version
// with a line end made a row of its own that passed for an installed
// package, and the texts reached the screen raw. Each package is one row,
// its texts escaped there and on the information screen, which still finds
// the package by the name its row shows.
TEST_F(gui_screens, catalogue_texts_with_control_characters_are_escaped_and_forge_no_row) {
    serve();
    std::filesystem::path index_file;
    for (const auto& e : std::filesystem::recursive_directory_iterator(demo.repo_dir()))
        if (e.path().filename() == "index.json") index_file = e.path();
    ASSERT_FALSE(index_file.empty());
    auto index = nlohmann::json::parse(testing_support::read_file(index_file));
    for (auto& record : index)
        if (record["name"] == "csvio") {
            record["name"] = "csvio\x1b]0;owned\x07";
            record["version"] = "1.0\n i plotline - 9.9";
            record["description"] = "reads CSV\x1b]52;c;ZXZpbA==\x07\n\nCurrently Installed";
        }
    testing_support::write_file(index_file, index.dump());
    start_client();

    for (const auto& row : rows()) {
        EXPECT_EQ(control_bytes_in(row), "") << row;
        EXPECT_FALSE(row.starts_with(check_mark)) << "nothing is installed: " << row;
    }
    const int row = row_of("csvio\\x1b]0;owned\\x07");
    ASSERT_GE(row, 0);
    EXPECT_EQ(rows()[static_cast<std::size_t>(row)], "   csvio\\x1b]0;owned\\x07 - 1.0\\n i plotline - 9.9");

    select_row(row);
    click_and_wait(buttons::more_button);
    ASSERT_EQ(gui::current_screen(), gui::info_screen);
    std::string text;
    {
        std::lock_guard lock(screens::detail::info().text_lock);
        text = screens::detail::info().wrapped_text;
    }
    EXPECT_EQ(control_bytes_in(text), "") << text;
    // The text is wrapped at blanks to the window's width.
    std::replace(text.begin(), text.end(), '\n', ' ');
    EXPECT_NE(text.find("reads CSV\\x1b]52;c;ZXZpbA==\\x07\\n\\nCurrently Installed"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" Not Installed")) << text;
}

}  // namespace
