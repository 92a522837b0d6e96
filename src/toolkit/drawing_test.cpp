// Drawing on the page, read back pixel by pixel from the page and, where it
// matters, from the screen and from a saved screenshot.
#include "toolkit/plotwell.h"
#include "toolkit/test_window.h"
#include "testing/temp_env.h"

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

using namespace std::chrono_literals;

namespace {

// These colours use the same 0xBBGGRR layout as plotwell, so they compare directly with page_pixel
// results; black is what the checks below expect of pixels that no call has drawn on.
constexpr int black = 0x000000;
constexpr int white = 0xFFFFFF;
constexpr int red = 0x0000FF;  // 0xBBGGRR
constexpr int green = 0x00FF00;
constexpr int blue = 0xFF0000;

// Each test starts with a window opened by open_test_window and gets its own temporary directory,
// dir, for picture files and screenshots.
class drawing : public ::testing::Test {
protected:
    void SetUp() override { toolkit_testing::open_test_window(); }
    testing_support::scoped_temp_dir dir;
};

// Channels of two 0xBBGGRR colours differ by at most `tolerance`.
bool near_colour(int actual, int expected, int tolerance) {
    // Compares the red, green and blue bytes separately; e.g. actual 0x0000E0 against red 0x0000FF
    // differs by 31 in the low byte, so a tolerance of 30 fails and 40 passes.
    for (int shift : {0, 8, 16}) {
        if (std::abs(((actual >> shift) & 0xFF) - ((expected >> shift) & 0xFF)) > tolerance)
            return false;
    }
    return true;
}

// Pixels of the page inside `area` (window coordinates), row by row.
std::vector<int> snapshot(QRect area) {
    // Pixels are pushed row by row with right() and bottom() included, because QRect's right and
    // bottom are its last pixels; QRect(QPoint(40, 60), QPoint(340, 240)) gives 301 x 181 = 54481
    // values.
    std::vector<int> pixels;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) pixels.push_back(plotwell::page_pixel(x, y));
    return pixels;
}

struct change_count {
    int inside = 0;
    int outside = 0;
};

// Changed pixels of `area` between two snapshots, split by `zone`.
change_count changes(QRect area, const std::vector<int>& before, const std::vector<int>& after,
                     QRect zone) {
    // before and after must be snapshots of this same area; i advances once per pixel in the order
    // snapshot used, so it stays aligned with (x, y).
    change_count count;
    std::size_t i = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x, ++i) {
            // Only changed values count, so a call that paints a pixel with the colour it already
            // had is invisible to this check.
            if (before[i] == after[i]) continue;
            (zone.contains(x, y) ? count.inside : count.outside)++;
        }
    }
    return count;
}

// A failed save is recorded as a test failure naming the path, but the path is still returned so
// that a table of cases can be built from it.
std::string write_picture(const std::filesystem::path& dir, const char* name, const QImage& image,
                          const char* format) {
    const std::string path = (dir / name).string();
    EXPECT_TRUE(image.save(QString::fromStdString(path), format)) << path;
    return path;
}

QImage solid(int width, int height, int bbggrr) {
    QImage image(width, height, QImage::Format_RGB32);
    // QColor takes red, green and blue in that order, so the low byte becomes red and solid(...,
    // red) yields pure red in Qt terms.
    image.fill(QColor(bbggrr & 0xFF, (bbggrr >> 8) & 0xFF, (bbggrr >> 16) & 0xFF));
    return image;
}

// The bar covers x 10 to 29 and y 20 to 24: the right and bottom arguments, 30 and 25, are the
// first pixels left out.
TEST_F(drawing, bar_fills_up_to_but_not_including_its_far_corner) {
    plotwell::setfillstyle(1, red);
    plotwell::bar(10, 20, 30, 25);
    const struct {
        int x, y;
        int expected;
    } cases[] = {
        {10, 20, red},   {29, 24, red},   // first and last pixel inside
        {30, 24, black}, {29, 25, black},  // the far corner's row and column stay out
        {9, 20, black},  {10, 19, black},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plotwell::page_pixel(c.x, c.y), c.expected) << c.x << "," << c.y;

    // Corners given the other way round fill the same area.
    plotwell::setfillstyle(1, green);
    // With the corners swapped, (10, 20) still turns green and (30, 25) stays black, so the
    // excluded edge follows the larger coordinate, not the argument order.
    plotwell::bar(30, 25, 10, 20);
    EXPECT_EQ(plotwell::page_pixel(10, 20), green);
    EXPECT_EQ(plotwell::page_pixel(30, 25), black);
}

TEST_F(drawing, bar_with_the_empty_pattern_fills_with_the_background) {
    // Pattern 0 ignores the fill colour red and fills with this background colour instead.
    plotwell::setbkcolor(blue);
    plotwell::setfillstyle(0, red);
    plotwell::bar(0, 0, 4, 4);
    EXPECT_EQ(plotwell::page_pixel(1, 1), blue);
}

TEST_F(drawing, rectangle_and_line_draw_one_pixel_through_their_end_points) {
    plotwell::setcolor(green);
    // Unlike bar, rectangle includes its far corner (80, 90), while the interior and the pixels
    // one step outside stay black.
    plotwell::rectangle(50, 60, 80, 90);
    for (auto [x, y] : {std::pair{50, 60}, {80, 60}, {50, 90}, {80, 90}, {65, 60}, {50, 75}})
        EXPECT_EQ(plotwell::page_pixel(x, y), green) << x << "," << y;
    for (auto [x, y] : {std::pair{51, 61}, {65, 75}, {79, 89}, {49, 60}, {81, 90}})
        EXPECT_EQ(plotwell::page_pixel(x, y), black) << x << "," << y;

    plotwell::setcolor(red);
    plotwell::line(100, 100, 140, 100);
    EXPECT_EQ(plotwell::page_pixel(100, 100), red);
    // The line is checked up to x 139, one before its end point; (120, 101) and (120, 99) show
    // that it is one pixel thick.
    EXPECT_EQ(plotwell::page_pixel(139, 100), red);
    EXPECT_EQ(plotwell::page_pixel(120, 101), black);
    EXPECT_EQ(plotwell::page_pixel(120, 99), black);
}

TEST_F(drawing, colours_are_blue_green_red_with_red_in_the_low_byte) {
    plotwell::setfillstyle(1, red);
    plotwell::bar(0, 0, 20, 20);
    plotwell::setfillstyle(1, blue);
    plotwell::bar(20, 0, 40, 20);
    // Read back through an independent path: the PNG the window saves.
    const std::string shot = (dir.path() / "colours.png").string();
    // page_pixel alone could agree with setfillstyle on a wrong byte order; the saved PNG, read by
    // Qt, must show 0x0000FF as QColor(255, 0, 0) and 0xFF0000 as (0, 0, 255).
    ASSERT_TRUE(plotwell::save_screenshot(shot));
    const QImage image(QString::fromStdString(shot));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(QColor(image.pixel(10, 10)), QColor(255, 0, 0));
    EXPECT_EQ(QColor(image.pixel(30, 10)), QColor(0, 0, 255));
    EXPECT_EQ(plotwell::page_pixel(10, 10), red);
}

TEST_F(drawing, viewport_moves_the_origin_and_clearviewport_fills_only_the_viewport) {
    // The viewport covers window pixels 100 to 139 by 60 to 79 without clipping, so drawing
    // coordinates are offset by (100, 60) from here on.
    plotwell::setviewport(100, 60, 139, 79, 0);
    plotwell::setfillstyle(1, red);
    plotwell::bar(0, 0, 2, 2);
    EXPECT_EQ(plotwell::page_pixel(100, 60), red);
    EXPECT_EQ(plotwell::page_pixel(99, 59), black);

    plotwell::setbkcolor(green);
    // Only the 40 x 20 viewport turns green; the pixels just right of, below and left of it keep
    // the page's black.
    plotwell::clearviewport();
    EXPECT_EQ(plotwell::page_pixel(100, 60), green);
    EXPECT_EQ(plotwell::page_pixel(139, 79), green);  // right and bottom are inside
    EXPECT_EQ(plotwell::page_pixel(140, 79), black);
    EXPECT_EQ(plotwell::page_pixel(139, 80), black);
    EXPECT_EQ(plotwell::page_pixel(99, 60), black);

    // After resetviewport the origin is the window's corner again, so bar(0, 0, 1, 1) colours
    // window pixel (0, 0).
    plotwell::resetviewport();
    plotwell::setfillstyle(1, blue);
    plotwell::bar(0, 0, 1, 1);
    EXPECT_EQ(plotwell::page_pixel(0, 0), blue);
}

TEST_F(drawing, clipping_viewport_keeps_every_kind_of_drawing_inside) {
    // An 8 x 8 red picture for the picture case, captured by reference in its lambda.
    const std::string picture =
        write_picture(dir.path(), "solid.png", solid(8, 8, red), "PNG");
    // The watched area surrounds the 80 x 40 viewport with a margin, so drawing that escapes the
    // viewport is caught without scanning the whole page.
    const QRect viewport(QPoint(100, 100), QPoint(179, 139));
    const QRect watched(QPoint(40, 60), QPoint(340, 240));
    const struct {
        const char* name;
        std::function<void()> draw;
    } cases[] = {
        {"bar", [] { plotwell::bar(-30, -30, 200, 200); }},
        {"line", [] { plotwell::line(-30, 10, 200, 10); }},
        {"rectangle", [] { plotwell::rectangle(10, 10, 120, 60); }},
        {"text", [] { plotwell::outtextxy(-15, 5, "WWWWWWWWWWWWWWWWWW\nWWWWWWWWWWWWWWWW"); }},
        {"picture", [&] { plotwell::readimagefile(picture, -20, -20, 200, 200); }},
        {"clear", [] { plotwell::clearviewport(); }},
    };
    for (const auto& c : cases) {
        for (int clip : {1, 0}) {
            // A fresh window for every run keeps pixels changed by earlier cases from counting
            // again.
            toolkit_testing::open_test_window();
            plotwell::setviewport(viewport.left(), viewport.top(), viewport.right(),
                                  viewport.bottom(), clip);
            plotwell::setcolor(red);
            plotwell::setfillstyle(1, red);
            // The green background differs from both the red drawing colour and the black page, so
            // cell fills and clearviewport change pixels too.
            plotwell::setbkcolor(green);
            // The snapshot is taken after the state calls, so only changes made by the draw call
            // itself are counted.
            const auto before = snapshot(watched);
            c.draw();
            const change_count count = changes(watched, before, snapshot(watched), viewport);
            // Both runs must change pixels inside the viewport; with clip 1 nothing outside it may
            // change.
            EXPECT_GT(count.inside, 0) << c.name << " clip " << clip;
            if (clip == 1) {
                EXPECT_EQ(count.outside, 0) << c.name << " drew outside its clipping viewport";
            } else if (std::string(c.name) != "clear") {
                EXPECT_GT(count.outside, 0) << c.name << " would not reach outside anyway";
            }
        }
    }
}

TEST_F(drawing, text_height_counts_the_lines_and_text_width_takes_the_widest) {
    plotwell::settextstyle(1, 0, 16);
    const int one = plotwell::textheight("Line");
    // Three lines must measure three one-line heights, within 2 pixels of rounding.
    EXPECT_NEAR(plotwell::textheight("Line\nLine\nLine"), 3 * one, 2);
    EXPECT_EQ(plotwell::textwidth("ab\nmuch longer line\nmid"), plotwell::textwidth("much longer line"));
    EXPECT_GT(plotwell::textwidth("much longer line"), plotwell::textwidth("mid"));
    // Trailing blanks of a padded buffer mean nothing.
    EXPECT_EQ(plotwell::textwidth("mid      "), plotwell::textwidth("mid"));
}

TEST_F(drawing, font_size_is_the_character_cell_height) {
    int previous = 0;
    // The sizes ascend, so each height must be strictly larger than the one before and also lie
    // between size - 2 and size.
    for (int size : {10, 12, 16, 20, 24, 32, 48, 64}) {
        plotwell::settextstyle(1, 0, size);
        const int height = plotwell::textheight("\xC3\x81g");  // "Ág": accent and descender
        EXPECT_LE(height, size);
        EXPECT_GE(height, size - 2);
        EXPECT_GT(height, previous);
        previous = height;
    }
}

TEST_F(drawing, text_is_opaque_and_each_line_starts_below_at_the_same_x) {
    plotwell::setfillstyle(1, red);
    plotwell::bar(0, 0, 300, 200);
    plotwell::setbkcolor(green);
    plotwell::setcolor(white);
    plotwell::settextstyle(1, 0, 16);
    const int line_height = plotwell::textheight("x");
    const int x = 50;
    const int y = 40;
    // Leading blanks give cells without glyph ink.
    plotwell::outtextxy(x, y, "  x\n  y");
    // (x + 1, y + 1) lies in a blank leading cell, so it can turn green only from the opaque cell
    // fill, not from glyph ink.
    EXPECT_EQ(plotwell::page_pixel(x + 1, y + 1), green);
    // One line height lower is the second line's first cell, starting at the same x.
    EXPECT_EQ(plotwell::page_pixel(x + 1, y + line_height + 1), green);
    // Two line heights down lies below the last line, where the red bar shows through.
    EXPECT_EQ(plotwell::page_pixel(x + 1, y + 2 * line_height + 1), red);
    // The pixels just left of and just above (x, y) stay red, so the text starts exactly at its
    // given corner.
    EXPECT_EQ(plotwell::page_pixel(x - 1, y + 1), red);
    EXPECT_EQ(plotwell::page_pixel(x + 1, y - 1), red);
}

TEST_F(drawing, pictures_of_each_format_are_drawn_stretched_into_their_box) {
    // A one-pixel red GIF written by hand: Qt reads GIF but cannot write it.
    const std::string gif = (dir.path() / "red.gif").string();
    testing_support::write_file(gif, std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00"
                                                 "\xFF\x00\x00\x00\x00\x00"
                                                 ",\x00\x00\x00\x00\x01\x00\x01\x00\x00"
                                                 "\x02\x02\x44\x01\x00;",
                                                 35));
    const struct {
        std::string path;
        int tolerance;
    } cases[] = {
        {write_picture(dir.path(), "red.bmp", solid(8, 8, red), "BMP"), 0},
        {write_picture(dir.path(), "red.jpg", solid(8, 8, red), "JPEG"), 40},
        {write_picture(dir.path(), "red.ico", solid(16, 16, red), "ICO"), 0},
        {write_picture(dir.path(), "red.png", solid(8, 8, red), "PNG"), 0},
        {gif, 0},
    };
    // Each format gets a fresh window, so a picture drawn earlier cannot satisfy the next file's
    // checks. Lossy JPEG gets 40 per channel; the other formats must be exact.
    for (const auto& c : cases) {
        toolkit_testing::open_test_window();
        // The box is inclusive, so (40, 29) and (39, 30) are the first pixels outside it.
        plotwell::readimagefile(c.path, 10, 10, 39, 29);  // 30 x 20 pixels
        EXPECT_TRUE(near_colour(plotwell::page_pixel(10, 10), red, c.tolerance)) << c.path;
        EXPECT_TRUE(near_colour(plotwell::page_pixel(39, 29), red, c.tolerance)) << c.path;
        EXPECT_EQ(plotwell::page_pixel(40, 29), black) << c.path;
        EXPECT_EQ(plotwell::page_pixel(39, 30), black) << c.path;
    }

    // Stretched, not tiled or cropped: each quadrant of a 2 x 2 picture
    // covers a quadrant of the box.
    QImage quads(2, 2, QImage::Format_RGB32);
    // qRgb takes red, green and blue, so these four pixels are red, green, blue and white,
    // matching the 0xBBGGRR constants.
    quads.setPixel(0, 0, qRgb(255, 0, 0));
    quads.setPixel(1, 0, qRgb(0, 255, 0));
    quads.setPixel(0, 1, qRgb(0, 0, 255));
    quads.setPixel(1, 1, qRgb(255, 255, 255));
    const std::string path = write_picture(dir.path(), "quads.bmp", quads, "BMP");
    toolkit_testing::open_test_window();
    // In an 80 x 80 box each source pixel stretches to a 40 x 40 quadrant; the samples sit two
    // pixels in from each corner, away from the seams where scaling may blend, and a tolerance of
    // 30 absorbs smoothing.
    plotwell::readimagefile(path, 100, 100, 179, 179);
    EXPECT_TRUE(near_colour(plotwell::page_pixel(102, 102), red, 30));
    EXPECT_TRUE(near_colour(plotwell::page_pixel(177, 102), green, 30));
    EXPECT_TRUE(near_colour(plotwell::page_pixel(102, 177), blue, 30));
    EXPECT_TRUE(near_colour(plotwell::page_pixel(177, 177), white, 30));
}

TEST_F(drawing, pictures_that_cannot_be_read_draw_nothing) {
    const std::string not_a_picture = (dir.path() / "text.bmp").string();
    testing_support::write_file(not_a_picture, "just some text\n");
    const QRect box(QPoint(10, 10), QPoint(60, 60));
    for (const std::string& path :
         {(dir.path() / "missing.bmp").string(), not_a_picture, std::string()}) {
        // The checks cover a missing file, text under a .bmp name and an empty path; the 51 x 51
        // box must be identical before and after each call.
        const auto before = snapshot(box);
        plotwell::readimagefile(path, 10, 10, 60, 60);
        EXPECT_EQ(snapshot(box), before) << "'" << path << "'";
    }
}

// Polls the screen until it shows `colour` at (x, y).
bool screen_shows(int x, int y, int colour, std::chrono::milliseconds timeout) {
    // The screen is polled every 5 ms until the deadline and the function returns at the first
    // match, so drawing only has to appear on screen eventually, with no further call.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (plotwell::screen_pixel(x, y) == colour) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST_F(drawing, drawing_shows_on_screen_without_a_further_call) {
    plotwell::setfillstyle(1, 0x3366CC);
    plotwell::bar(300, 200, 340, 240);
    EXPECT_TRUE(screen_shows(320, 220, 0x3366CC, 5s));
    plotwell::setcolor(0x11AA22);
    plotwell::settextstyle(1, 0, 24);
    // The blank leading cell at (401, 301) carries no ink, so it shows this background colour from
    // the cell fill.
    plotwell::setbkcolor(0x11AA22);
    plotwell::outtextxy(400, 300, "  x");  // leading blanks: cells without ink
    EXPECT_TRUE(screen_shows(401, 301, 0x11AA22, 5s));
}

TEST_F(drawing, thousands_of_bars_cost_about_one_repaint_per_frame) {
    // The screen transition: 120 x 64 cells, each its own bar call.
    const auto start = std::chrono::steady_clock::now();
    const long repaints_before = plotwell::repaint_count();
    // 7680 = 120 x 64; cell k lands at column k % 120 and row k / 120 as a 5 x 7 bar, since the
    // far edge is excluded. For example, k = 121 is column 1, row 1, at (5, 7).
    for (int k = 0; k < 7680; ++k) {
        const int column = k % 120;
        const int row = k / 120;
        plotwell::setfillstyle(1, (k % 2) ? white : 0x808080);
        plotwell::bar(column * 5, row * 7, column * 5 + 5, row * 7 + 7);
    }
    // The last cell still shows without a further call.
    EXPECT_TRUE(screen_shows(119 * 5 + 2, 63 * 7 + 2, white, 5s));
    // The short pause lets a repaint already under way finish, so that it is counted.
    std::this_thread::sleep_for(50ms);
    const long repaints = plotwell::repaint_count() - repaints_before;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Elapsed time is split into 16 ms frames plus one; e.g. 100 ms gives 6 + 1 = 7 frames,
    // allowing at most 10 repaints.
    const long frames = static_cast<long>(elapsed / 16ms) + 1;
    EXPECT_GE(repaints, 1);
    EXPECT_LE(repaints, frames + 3) << "over " << frames << " frames";
    // There must also be fewer than 768 repaints, at most one per ten bars, whatever the elapsed
    // time.
    EXPECT_LT(repaints, 7680 / 10);
}

TEST(drawing_without_window, shows_an_error_box_and_ends_the_process) {
    // The threadsafe style re-executes the test binary for the child process; the toolkit starts
    // threads of its own, which the default fork-only style does not handle well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Stands in for the user who reads the box and closes it.
            std::thread([] {
                // The thread waits up to 20 s for the box and prints its caption and text to
                // stderr, where EXPECT_EXIT matches them against the pattern, then closes it so
                // that bar can end the process.
                if (auto box = plotwell::wait_for_message_box(20000)) {
                    std::fprintf(stderr, "box %s: %s\n", box->caption.c_str(), box->text.c_str());
                    plotwell::close_message_box();
                }
            }).detach();
            plotwell::bar(0, 0, 10, 10);
        },
        ::testing::ExitedWithCode(1),
        "box Error: Drawing operation was attempted when there was no current window\\.");
}

}  // namespace
