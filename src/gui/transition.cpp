// The dissolve between screens: the drawing area is cut into a grid of
// 120 x 64 cells that are painted white one by one in a random order, with no
// pause between them; the effect lasts as long as the painting takes.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

#include "gui/drawing_lock.h"
#include "gui/gui_status.h"
#include "gui/screens.h"
#include "gui/screens_state.h"
#include "toolkit/plotwell.h"

namespace screens {
namespace {

constexpr int columns = 120;
constexpr int rows = 64;

// Seeded once from the system's random source: each run dissolves differently.
float next_unit() {
    static std::mutex lock;
    static std::mt19937 engine{std::random_device{}()};
    std::lock_guard guard(lock);
    return std::uniform_real_distribution<float>(0.0f, 1.0f)(engine);
}

}  // namespace

std::vector<int> scramble_indices(int n) {
    std::vector<int> indices(static_cast<std::size_t>(std::max(n, 0)));
    for (int k = 0; k < n; ++k) indices[k] = k + 1;
    for (int pass = 0; pass < 2; ++pass) {
        for (int k = 0; k < n; ++k) {
            const float r = next_unit();
            // Single-precision rounding can reach n itself; keep the partner in range.
            const int m = std::clamp(static_cast<int>(std::floor(static_cast<float>(n) * r)), 0, n - 1);
            std::swap(indices[k], indices[m]);
        }
    }
    return indices;
}

void transition(bool full) {
    using plotwell::scaledpi;
    gui::scoped_painter guard;
    const int W = plotwell::getmaxx();
    const int H = gui_status::get_drawing_area_height();
    int h = plotwell::getmaxy();
    if (!full) {
        plotwell::resetviewport();
        h = H;
        plotwell::setviewport(0, 0, W, H, 1);
    }
    plotwell::setfillstyle(1, detail::white);
    const int cw = scaledpi(W / columns) + 1;
    const int ch = scaledpi(h / rows) + 1;
    for (const int k : scramble_indices(columns * rows)) {
        const int x = ((k - 1) % columns) * cw;
        const int y = ((k - 1) / columns) * ch;
        plotwell::bar(x, y, x + cw, y + ch);
    }
    if (!full) {
        plotwell::resetviewport();
        plotwell::setviewport(0, 0, W, H, 1);
    }
    plotwell::clearviewport();
}

}  // namespace screens
