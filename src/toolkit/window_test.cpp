// The window: its state after opening, resizing, closing, screenshots.
#include "toolkit/plotwell.h"
#include "toolkit/test_window.h"
#include "testing/temp_env.h"

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The test calls closegraph first so that a window left open by an earlier test in this process
// cannot make initwindow return -1.
TEST(window, opens_with_the_documented_state) {
    plotwell::closegraph();
    ASSERT_EQ(plotwell::initwindow(320, 200, "Fresh window"), 0);
    // A second initwindow while a window is open is refused with -1 instead of replacing the first
    // window.
    EXPECT_EQ(plotwell::initwindow(100, 100, "second"), -1) << "one window per process";
    // getmaxx and getmaxy give the last pixel index, so a 320 by 200 window reports 319 and 199.
    EXPECT_EQ(plotwell::getmaxx(), 319);
    EXPECT_EQ(plotwell::getmaxy(), 199);
    EXPECT_EQ(plotwell::page_pixel(0, 0), 0) << "page filled black";
    EXPECT_EQ(plotwell::page_pixel(319, 199), 0);
    // page_pixel returns -1 for a point off the page; here that point is one column past the right
    // edge.
    EXPECT_EQ(plotwell::page_pixel(320, 199), -1) << "outside the client area";

    // Solid white fill and white drawing colour; the viewport is the whole
    // window without clipping, so a bar past the edge still reaches it.
    plotwell::bar(310, 190, 400, 300);
    // The bar from 310,190 to 400,300 covers the bottom-right corner, so that corner pixel turns
    // from black to white.
    EXPECT_EQ(plotwell::page_pixel(319, 199), 0xFFFFFF);
    plotwell::line(0, 10, 20, 10);
    EXPECT_EQ(plotwell::page_pixel(5, 10), 0xFFFFFF);
    // Font 0 at size 12.
    EXPECT_LE(plotwell::textheight("A"), 12);
    EXPECT_GE(plotwell::textheight("A"), 10);
    plotwell::closegraph();
    // After closegraph the size queries report -1.
    EXPECT_EQ(plotwell::getmaxx(), -1);
}

// resize_window fails until enableresize installs a handler. After that, the handler runs on the
// window thread once the size has changed, so getmaxx inside the handler already reads the new
// size.
TEST(window, resize_handler_runs_on_the_window_thread_with_the_new_size) {
    toolkit_testing::open_test_window();
    EXPECT_FALSE(plotwell::resize_window(500, 400)) << "not resizable before enableresize";
    // The handler writes these from the window thread while the test reads them here, so they are
    // atomics; -1 means the handler has not run yet.
    std::atomic<int> seen_x{-1};
    std::atomic<int> seen_y{-1};
    std::atomic<bool> on_window_thread{false};
    plotwell::enableresize([&] {
        seen_x = plotwell::getmaxx();
        seen_y = plotwell::getmaxy();
        on_window_thread = std::this_thread::get_id() == plotwell::window_thread_id();
    });
    // Larger than the offscreen screen, so the page has to grow with it.
    ASSERT_TRUE(plotwell::resize_window(1000, 900));
    // These checks run right after resize_window returns, so the test expects the handler to have
    // finished by then.
    EXPECT_EQ(seen_x, 999);
    EXPECT_EQ(seen_y, 899);
    EXPECT_TRUE(on_window_thread);
    // Pixel 999,899 lies outside the page before the resize; after resetviewport, a bar over
    // 990..1000 must reach it.
    plotwell::resetviewport();
    plotwell::setfillstyle(1, 0x0000FF);
    plotwell::bar(990, 890, 1000, 900);
    EXPECT_EQ(plotwell::page_pixel(999, 899), 0x0000FF);

    // An empty handler replaces the old one. The resize back to the test size must still succeed,
    // and seen_x keeping 999 shows the old handler did not run.
    plotwell::enableresize({});
    ASSERT_TRUE(plotwell::resize_window(toolkit_testing::window_width,
                                        toolkit_testing::window_height));
    EXPECT_EQ(seen_x, 999) << "the handler was replaced";
}

TEST(window, resizing_stops_at_the_minimum_size) {
    plotwell::closegraph();
    // The test opens its own 500 by 400 window so it does not depend on the shared test window.
    ASSERT_EQ(plotwell::initwindow(500, 400, "minimum"), 0);
    plotwell::setminimumwindowsize(300, 250);  // before enableresize: kept for it
    plotwell::enableresize([] {});
    // A 100 by 100 request is raised to the 300 by 250 minimum, so the maxima are 299 and 249.
    ASSERT_TRUE(plotwell::resize_window(100, 100));
    EXPECT_EQ(plotwell::getmaxx(), 299);
    EXPECT_EQ(plotwell::getmaxy(), 249);
    // Width 350 is above the minimum and is kept, while height 120 is raised to 250.
    ASSERT_TRUE(plotwell::resize_window(350, 120));
    EXPECT_EQ(plotwell::getmaxx(), 349) << "each side on its own";
    EXPECT_EQ(plotwell::getmaxy(), 249);
    // A larger minimum grows a smaller window at once.
    plotwell::setminimumwindowsize(400, 300);
    // The growth may arrive after setminimumwindowsize returns, so the test polls getmaxy in 5 ms
    // steps for up to five seconds before checking both sides.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (plotwell::getmaxy() != 299 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(plotwell::getmaxx(), 399);
    EXPECT_EQ(plotwell::getmaxy(), 299);
    plotwell::closegraph();
}

TEST(window, close_button_ends_the_process_with_status_zero_when_asked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe death-test style runs this block in a freshly started child. The last
    // initwindow argument asks the close button to end the process, which must happen with status
    // 0 before the 5 s sleep ends; otherwise _Exit(3) fails the expectation.
    EXPECT_EXIT(
        {
            plotwell::initwindow(200, 100, "Closing", std::nullopt, std::nullopt, false, true);
            plotwell::close_window();
            std::this_thread::sleep_for(5s);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(window, close_button_leaves_the_window_open_when_not_asked) {
    toolkit_testing::open_test_window();
    // Without that argument, closing leaves the window up: after 50 ms the size is unchanged and
    // the screen can still be read.
    plotwell::close_window();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(plotwell::getmaxx(), toolkit_testing::window_width - 1);
    EXPECT_NE(plotwell::screen_pixel(1, 1), -1);
}

TEST(window, scaledpi_works_before_the_window_opens) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The client sizes its window with scaledpi before opening it.
    EXPECT_EXIT(
        {
            const int width = plotwell::scaledpi(600);
            const int height = plotwell::scaledpi(400);
            const bool ok = width > 0 && height > 0 &&
                            plotwell::scaledpi(1200) - 2 * width <= 1 &&
                            plotwell::initwindow(width, height, "Scaled") == 0 &&
                            plotwell::getmaxx() == width - 1;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(window, screenshot_shows_the_page_with_the_controls_on_it) {
    toolkit_testing::open_test_window();
    testing_support::scoped_temp_dir dir;
    plotwell::setfillstyle(1, 0x00FF00);
    plotwell::bar(0, 0, 300, 100);
    // Assuming width and height arguments, the button covers x 100..220 and y 30..70 over the
    // green area 0..300 by 0..100. Pixel 20,20 is plain page, and pixel 160,50 lies inside the
    // button and is expected not to be green.
    const int button = plotwell::createbutton(100, 30, 120, 40, "On top", {});
    const std::string path = (dir.path() / "window.png").string();
    ASSERT_TRUE(plotwell::save_screenshot(path));
    // The button is removed only after the shot is saved; later checks read the file on disk.
    plotwell::removebutton(button);
    const QImage shot(QString::fromStdString(path));
    ASSERT_FALSE(shot.isNull());
    // The shot has the window's size.
    EXPECT_EQ(shot.width(), toolkit_testing::window_width);
    EXPECT_EQ(shot.height(), toolkit_testing::window_height);
    EXPECT_EQ(QColor(shot.pixel(20, 20)), QColor(0, 255, 0));
    EXPECT_NE(QColor(shot.pixel(160, 50)), QColor(0, 255, 0)) << "the button is not in the shot";
}

// A 32 by 32 red PNG written to the temp folder is accepted as the icon, and a path to a file that
// does not exist returns false.
TEST(window, large_icon_comes_from_a_picture_file) {
    toolkit_testing::open_test_window();
    testing_support::scoped_temp_dir dir;
    QImage icon(32, 32, QImage::Format_RGB32);
    icon.fill(Qt::red);
    const std::string path = (dir.path() / "icon.png").string();
    ASSERT_TRUE(icon.save(QString::fromStdString(path), "PNG"));
    EXPECT_TRUE(plotwell::setwindowlargeicon(path));
    EXPECT_FALSE(plotwell::setwindowlargeicon((dir.path() / "missing.ico").string()));
}

}  // namespace

namespace {

// Asked with the environment a user's session would give; the windowing
// library itself is never started here.
TEST(display_problem, names_a_missing_or_silent_display_and_passes_the_ones_that_need_none) {
    using testing_support::scoped_env;
    // WAYLAND_DISPLAY is removed for the whole test, so each block is decided by QT_QPA_PLATFORM
    // and DISPLAY, except where the wayland block sets it again.
    const scoped_env no_wayland("WAYLAND_DISPLAY", std::nullopt);
    {
        const scoped_env platform("QT_QPA_PLATFORM", std::nullopt);
        const scoped_env display("DISPLAY", std::nullopt);
        EXPECT_EQ(plotwell::display_problem(), "DISPLAY is not set");
    }
    {
        // A display number that no X server on this machine has.
        const scoped_env platform("QT_QPA_PLATFORM", "xcb");
        const scoped_env display("DISPLAY", ":87");
        const auto problem = plotwell::display_problem();
        ASSERT_TRUE(problem);
        // rfind with position 0 matches only at the start, so only the prefix of the message is
        // fixed and the rest may vary.
        EXPECT_EQ(problem->rfind("DISPLAY is :87, but ", 0), 0u) << *problem;
    }
    {
        const scoped_env platform("QT_QPA_PLATFORM", std::nullopt);
        const scoped_env display("DISPLAY", "not a display");
        // A malformed DISPLAY must yield some problem; its wording is not checked.
        EXPECT_TRUE(plotwell::display_problem());
    }
    {
        const scoped_env platform("QT_QPA_PLATFORM", "wayland");
        const scoped_env display("DISPLAY", std::nullopt);
        EXPECT_EQ(plotwell::display_problem(), "WAYLAND_DISPLAY is not set");
        const scoped_env wayland("WAYLAND_DISPLAY", "wayland-0");
        // With the wayland platform, setting WAYLAND_DISPLAY is enough to clear the problem even
        // though DISPLAY stays unset.
        EXPECT_FALSE(plotwell::display_problem());
    }
    // The list that starts with offscreen passes just as plain offscreen does.
    for (const char* platform : {"offscreen", "minimal", "offscreen;xcb"}) {
        const scoped_env chosen("QT_QPA_PLATFORM", platform);
        const scoped_env display("DISPLAY", std::nullopt);
        EXPECT_FALSE(plotwell::display_problem()) << platform << " needs no display";
    }
}

// A real X server (Xvfb) answers: nothing stands in the way.
TEST(display_problem, a_running_x_server_is_no_problem) {
    // With -displayfd, Xvfb writes the display number it picked to this pipe's write end, which
    // the child inherits under the descriptor number passed as text.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string fd = std::to_string(fds[1]);
    const pid_t xvfb = ::fork();
    ASSERT_GE(xvfb, 0);
    // The child closes the read end and execs Xvfb; _exit(127) runs only if the exec fails.
    if (xvfb == 0) {
        ::close(fds[0]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "320x200x24",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // Because the parent closed its own write end, read returns 0 once Xvfb exits without writing.
    // The loop stops at the newline or at EOF, so an empty number means Xvfb never started.
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
        ::kill(xvfb, SIGTERM);
        ::waitpid(xvfb, nullptr, 0);
        FAIL() << "Xvfb did not start";
    }
    {
        const testing_support::scoped_env platform("QT_QPA_PLATFORM", "xcb");
        const testing_support::scoped_env display("DISPLAY", ":" + number);
        // On failure the message prints the problem text, or an empty string.
        EXPECT_FALSE(plotwell::display_problem()) << plotwell::display_problem().value_or("");
    }
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
}

}  // namespace
