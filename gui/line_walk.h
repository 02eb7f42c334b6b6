// Bresenham's walk from a line's start to its end, in its error-term form: the pixels of a
// one-pixel line, in the order walked. The drawing library's lines and the C++ layer's go
// through it; the order of the points decides which of them a dotted line draws.
#ifndef EPD_GUI_LINE_WALK_H
#define EPD_GUI_LINE_WALK_H

#include <cstdint>
#include <cstdlib>

namespace gui_detail {

// Calls visit(x, y) for each point from (x0, y0) to (x1, y1), both included.
template <typename Visit>
void walk_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Visit visit) {
    const int32_t dx = std::abs(x1 - x0);
    const int32_t dy = std::abs(y1 - y0);
    const int32_t sx = x0 > x1 ? -1 : 1;
    const int32_t sy = y0 > y1 ? -1 : 1;
    int32_t err = dx - dy;
    int32_t x = x0;
    int32_t y = y0;
    for (;;) {
        visit(x, y);
        if (x == x1 && y == y1) {
            return;
        }
        const int32_t e2 = 2 * err;
        if (e2 >= -dy) {
            err -= dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

}  // namespace gui_detail

#endif
