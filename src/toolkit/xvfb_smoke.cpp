// Smoke test on a real X server (run under xvfb-run): opens the window the
// way the client does, draws, adds every kind of control, shows and closes a
// message box, resizes, and saves a screenshot as the test's artifact.
// Exit status 0 when every check held, 1 otherwise, 77 when skipped.
#include "toolkit/plotwell.h"

#include <QColor>
#include <QImage>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// Counts the failed checks; main exits with 0 only while this is zero.
int failures = 0;

// Prints each result and carries on, so one run reports every failing check.
void check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
}

// Drawing reaches the X server's screen with some delay, so this polls screen_pixel every 10 ms
// for up to 5 s and returns false if the colour never appears.
bool screen_shows(int x, int y, int colour) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (plotwell::screen_pixel(x, y) == colour) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // A lone --no-xvfb argument ends the run with 77, the skipped status.
    if (argc == 2 && std::string(argv[1]) == "--no-xvfb") {
        std::puts("xvfb-run is not installed: smoke test skipped");
        return 77;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SCREENSHOT.png\n", argv[0]);
        return 2;
    }
    const std::string screenshot = argv[1];

    // DPI awareness is set before scaledpi computes the window size.
    plotwell::setapplicationdpiaware();
    const int width = plotwell::scaledpi(600);
    const int height = plotwell::scaledpi(400);
    check(plotwell::initwindow(width, height, "Corvane Package Manager", std::nullopt,
                               std::nullopt, false, true) == 0,
          "window opens");
    // The resize handler runs on the window thread, so the count is atomic.
    std::atomic<int> resizes{0};
    plotwell::enableresize([&] { ++resizes; });

    plotwell::setbkcolor(0xFFFFFF);
    plotwell::clearviewport();
    plotwell::setcolor(0);
    plotwell::settextstyle(1, 0, plotwell::scaledpi(24));
    plotwell::outtextxy(plotwell::scaledpi(110), 5, "All Packages");
    plotwell::setfillstyle(1, 0xCC8844);
    // The bar spans x 10..90 and y height-60..height-30, so point 50,height-45 is its middle.
    plotwell::bar(10, height - 60, 90, height - 30);
    plotwell::rectangle(plotwell::scaledpi(109), plotwell::scaledpi(31), width - 9, height - 40);
    plotwell::line(0, height - 22, width - 1, height - 22);
    plotwell::settextstyle(1, 0, plotwell::scaledpi(16));
    plotwell::outtextxy(5, height - 20, "Ready");
    check(screen_shows(50, height - 45, 0xCC8844), "bar reaches the X server's screen");

    const int install = plotwell::createbutton(5, 5, plotwell::scaledpi(100), plotwell::scaledpi(24),
                                               "Install", [] { plotwell::stopidle(); });
    const int list = plotwell::createlistbox(plotwell::scaledpi(110), plotwell::scaledpi(32),
                                             width - plotwell::scaledpi(120), height - 80, {});
    plotwell::insertlistboxentry(list, -1, "\xE2\x9C\x93 alpha - 1.0");
    plotwell::insertlistboxentry(list, -1, "   beta - 2.0");
    plotwell::insertlistboxentry(list, -1, "\xE2\x86\x91 gamma - 1.0 (Available: 1.1)");
    plotwell::select_list_row(list, 0);
    const int box = plotwell::createtextbox(5, 40, plotwell::scaledpi(100), plotwell::scaledpi(20));
    plotwell::settextboxcontents(box, "user@example.com");
    const int bar = plotwell::createscrollbar(width - 14, plotwell::scaledpi(32), 14, 120, 1, {});
    plotwell::setscrollrange(bar, 0, 40);
    // A negative id from any create call counts as a failed create.
    check(install >= 0 && list >= 0 && box >= 0 && bar >= 0, "controls are created");
    check(plotwell::getlistboxselection(list) == 0, "list row 0 selected");

    // A click wakes the main loop through the idle event.
    check(plotwell::click_button(install) == 1, "button clicks");
    // Reaching the next line shows that loop returned after the click's callback; the check that
    // follows always passes.
    plotwell::loop();
    check(true, "main loop woken by the click's callback");

    // dlgmessage runs on its own thread so this one can wait up to 5000 ms for the box, check its
    // caption and close it; join comes only after the close.
    std::thread caller([] { plotwell::dlgmessage(1, "Smoke test message"); });
    const auto shown = plotwell::wait_for_message_box(5000);
    check(shown && shown->caption == "Information", "message box shows");
    check(plotwell::close_message_box(), "message box closes");
    caller.join();

    // The window grows by 100 by 50. The 40 by 40 bar fills the new bottom-right corner, entirely
    // outside the old size, and its centre is width+80, height+30.
    check(plotwell::resize_window(width + 100, height + 50) && resizes > 0,
          "window resizes and the handler runs");
    plotwell::setfillstyle(1, 0x3355AA);
    plotwell::bar(width + 60, height + 10, width + 100, height + 50);
    check(screen_shows(width + 80, height + 30, 0x3355AA), "drawing in the grown area shows");

    check(plotwell::save_screenshot(screenshot), "screenshot saved");
    const QImage image(QString::fromStdString(screenshot));
    check(!image.isNull() && image.width() == width + 100 && image.height() == height + 50,
          "screenshot has the window's size");
    // The fill colour is 0xCC8844, but the expected pixel is red 0x44, green 0x88 and blue 0xCC,
    // so the toolkit's colour value keeps red in the low byte.
    check(!image.isNull() && QColor(image.pixel(50, height - 45)) == QColor(0x44, 0x88, 0xCC),
          "screenshot shows the page");
    std::printf("screenshot: %s\n", screenshot.c_str());
    // Any failed check makes the exit status 1, even though every check still ran.
    return failures == 0 ? 0 : 1;
}
