// Points, lines, rectangles and circles, each drawn as the clipped rectangles its points cover.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "epd_gui.h"
#include "line_walk.h"
#include "pixel_map.h"
#include "spans.h"

namespace {

using namespace gui_detail;

// The run of DOT_CENTERED squares of size `size` whose centres are the `count` coordinates from
// `first`: their union along one axis.
Spans centred_run(uint16_t first, uint32_t count, uint32_t size, uint32_t end) {
    if (count == 0 || size == 0) {
        return {};
    }
    return wrapped_run(static_cast<uint16_t>(first - size), uint64_t{count} + 2ull * size - 2, end);
}

// The square of a point, clipped. Its position wraps at 16 bits like every coordinate.
Area point_area(uint16_t x, uint16_t y, uint32_t size, uint32_t style, const PixelMap& m) {
    if (style == DOT_CENTERED) {
        return {centred_run(x, 1, size, m.x_end), centred_run(y, 1, size, m.y_end)};
    }
    return {wrapped_run(static_cast<uint16_t>(x - 1), size, m.x_end),
            wrapped_run(static_cast<uint16_t>(y - 1), size, m.y_end)};
}

void point_on_trail(Trail& trail, uint16_t x, uint16_t y, uint16_t color, uint32_t size,
                    uint32_t style, const PixelMap& m) {
    if (x > m.im.Width || y > m.im.Height) {
        return;
    }
    if (size == 1) {
        // Of either style, the one pixel above and left. The trail keeps what it had: that was
        // painted too, which is all a trail needs.
        set_pixel(m, static_cast<uint16_t>(x - 1), static_cast<uint16_t>(y - 1), color);
        return;
    }
    paint_over(m, trail, point_area(x, y, size, style, m), color);
}

// The order of the walk's points decides which of them a dotted line draws.
void line_on_trail(Trail& trail, uint16_t x_start, uint16_t y_start, uint16_t x_end, uint16_t y_end,
                   uint16_t color, uint32_t width, uint32_t style, const PixelMap& m) {
    if (style != LINE_SOLID && style != LINE_DOTTED) {
        return;  // the walk would draw nothing
    }
    // At most 65,536 points, so the count never wraps.
    uint32_t count = 0;
    walk_line(x_start, y_start, x_end, y_end, [&](int32_t x, int32_t y) {
        ++count;
        if (style == LINE_SOLID || count % 3 == 0) {
            point_on_trail(trail, static_cast<uint16_t>(x), static_cast<uint16_t>(y), color, width,
                           DOT_CENTERED, m);
        }
    });
}

// One of the eight mirrored spans of a filled circle's step: the points whose coordinate on
// one axis is `fixed` and on the other runs over `count` values from `first`. The strict
// logical test picks the points drawn; their squares merge into at most two rectangles.
void circle_span(Trail (&trails)[2], bool fixed_is_x, uint16_t fixed, uint16_t first,
                 uint32_t count, uint16_t color, uint32_t width, const PixelMap& m) {
    const uint32_t fixed_limit = fixed_is_x ? m.im.Width : m.im.Height;
    const uint32_t run_limit = fixed_is_x ? m.im.Height : m.im.Width;
    if (fixed > fixed_limit) {
        return;
    }
    const uint32_t fixed_end = fixed_is_x ? m.x_end : m.y_end;
    const uint32_t run_end = fixed_is_x ? m.y_end : m.x_end;
    const Spans fixed_square = centred_run(fixed, 1, width, fixed_end);
    const Spans centres = wrapped_run(first, count, run_limit + 1);
    for (int k = 0; k < centres.count; ++k) {
        const Span c = centres.span[k];
        const Spans run = centred_run(static_cast<uint16_t>(c.lo), c.hi - c.lo, width, run_end);
        paint_over(m, trails[k], fixed_is_x ? Area{fixed_square, run} : Area{run, fixed_square},
                   color);
    }
}

// The last step x in 0..steps at which centre + x (rising) or centre - x (falling), wrapped at
// 16 bits, still passes the logical test `<= limit`; the centre itself passes it. Rising passes
// for x up to limit - centre, and again from 65,536 - centre to 65,536 - centre + limit;
// falling for x up to centre, and again from 65,536 + centre - limit on. (The second runs are
// in reach only of images some 20,000 pixels across.)
int32_t last_passing_step(uint16_t centre, bool rising, uint32_t limit, int32_t steps) {
    const int32_t c = centre;
    const int32_t l = static_cast<int32_t>(limit);
    const int32_t range = static_cast<int32_t>(kCoordRange);
    if (rising) {
        if (c > 0 && steps >= range - c) {
            return std::min(steps, range - c + l);
        }
        return std::min(steps, l - c);
    }
    if (steps >= range + c - l) {
        return steps;
    }
    return std::min(steps, c);
}
}  // namespace

using namespace gui_detail;

void Gui_Draw_Point(const GuiImage& image, uint16_t x, uint16_t y, uint16_t color, uint32_t size,
                    uint32_t style) {
    Trail fresh;
    point_on_trail(fresh, x, y, color, size, style, pixel_map(image));
}

void Gui_Draw_Line(const GuiImage& image, uint16_t x_start, uint16_t y_start, uint16_t x_end,
                   uint16_t y_end, uint16_t color, uint32_t width, uint32_t style) {
    Trail trail;
    line_on_trail(trail, x_start, y_start, x_end, y_end, color, width, style, pixel_map(image));
}

void Gui_Draw_Rectangle(const GuiImage& image, uint16_t x_start, uint16_t y_start, uint16_t x_end,
                        uint16_t y_end, uint16_t color, uint32_t fill, uint32_t width) {
    if (x_start > image.Width || y_start > image.Height || x_end > image.Width ||
        y_end > image.Height) {
        return;
    }
    const PixelMap m = pixel_map(image);
    if (fill == DRAW_FULL) {
        // The solid rows y_start <= y < y_end from x_start to x_end. Every point of them passes
        // the logical test (the corners did), so together they cover one rectangle of squares:
        // painted once, the same pixels as the rows drawn one by one.
        if (y_start >= y_end || width == 0) {
            return;
        }
        const uint16_t left = std::min(x_start, x_end);
        const uint32_t columns = std::max(x_start, x_end) - left + 1u;
        paint(m, centred_run(left, columns, width, m.x_end),
              centred_run(y_start, uint32_t{y_end} - y_start, width, m.y_end), color);
        return;
    }
    Trail trail;
    line_on_trail(trail, x_start, y_start, x_end, y_start, color, width, LINE_SOLID, m);
    line_on_trail(trail, x_start, y_start, x_start, y_end, color, width, LINE_SOLID, m);
    line_on_trail(trail, x_end, y_start, x_end, y_end, color, width, LINE_SOLID, m);
    line_on_trail(trail, x_start, y_end, x_end, y_end, color, width, LINE_SOLID, m);
}

void Gui_Draw_Circle(const GuiImage& image, uint16_t x_center, uint16_t y_center, uint16_t radius,
                     uint16_t color, uint32_t fill, uint32_t width) {
    if (x_center > image.Width || y_center > image.Height) {
        puts("ERR:circle center point out of screen area!\r");
        return;
    }
    if ((fill != DRAW_EMPTY && fill != DRAW_FULL) || width == 0) {
        return;  // the walk would draw nothing
    }
    const PixelMap m = pixel_map(image);
    const uint16_t xc = x_center;
    const uint16_t yc = y_center;
    // One trail for each of the eight mirrored points (outline) or for each piece of the eight
    // mirrored spans (filled): each moves by at most one pixel a step.
    Trail trails[8][2];
    // Each of the eight points (or spans) has one coordinate that is the centre's plus or minus
    // the step x. Past the last step at which any of those passes the logical test nothing
    // more is drawn, so a radius far larger than the image ends with the image.
    const int32_t last = std::max({last_passing_step(xc, true, image.Width, radius),
                                   last_passing_step(xc, false, image.Width, radius),
                                   last_passing_step(yc, true, image.Height, radius),
                                   last_passing_step(yc, false, image.Height, radius)});
    int32_t x = 0;
    int32_t y = radius;
    int32_t d = 1 - int32_t{radius};
    while (y > x && x <= last) {
        const auto u = static_cast<uint16_t>(x);
        const auto v = static_cast<uint16_t>(y);
        if (fill == DRAW_EMPTY) {
            const uint16_t points[8][2] = {
                {uint16_t(xc + u), uint16_t(yc + v)}, {uint16_t(xc + v), uint16_t(yc + u)},
                {uint16_t(xc - u), uint16_t(yc + v)}, {uint16_t(xc - v), uint16_t(yc + u)},
                {uint16_t(xc - u), uint16_t(yc - v)}, {uint16_t(xc - v), uint16_t(yc - u)},
                {uint16_t(xc + u), uint16_t(yc - v)}, {uint16_t(xc + v), uint16_t(yc - u)},
            };
            for (int k = 0; k < 8; ++k) {
                point_on_trail(trails[k][0], points[k][0], points[k][1], color, width, DOT_CENTERED,
                               m);
            }
        } else {
            // The eight points with s for y, for every s from x to y: on each, one coordinate
            // stays while the other runs over y - x + 1 values, upwards from c + x or from
            // c - y.
            const uint32_t n = static_cast<uint32_t>(y - x + 1);
            const auto up_x = uint16_t(xc + u), down_x = uint16_t(xc - u);
            const auto up_y = uint16_t(yc + u), down_y = uint16_t(yc - u);
            circle_span(trails[0], true, up_x, up_y, n, color, width, m);
            circle_span(trails[1], false, up_y, up_x, n, color, width, m);
            circle_span(trails[2], true, down_x, up_y, n, color, width, m);
            circle_span(trails[3], false, up_y, uint16_t(xc - v), n, color, width, m);
            circle_span(trails[4], true, down_x, uint16_t(yc - v), n, color, width, m);
            circle_span(trails[5], false, down_y, uint16_t(xc - v), n, color, width, m);
            circle_span(trails[6], true, up_x, uint16_t(yc - v), n, color, width, m);
            circle_span(trails[7], false, down_y, up_x, n, color, width, m);
        }
        if (d < 0) {
            d += 2 * x + 3;
        } else {
            d += 2 * (x - y) + 5;
            --y;
        }
        ++x;
    }
}

// ---- On the global image ----

void Gui_Draw_Point(uint16_t x, uint16_t y, uint16_t color, uint32_t size, uint32_t style) {
    Gui_Draw_Point(Image, x, y, color, size, style);
}

void Gui_Draw_Line(uint16_t x_start, uint16_t y_start, uint16_t x_end, uint16_t y_end,
                   uint16_t color, uint32_t width, uint32_t style) {
    Gui_Draw_Line(Image, x_start, y_start, x_end, y_end, color, width, style);
}

void Gui_Draw_Rectangle(uint16_t x_start, uint16_t y_start, uint16_t x_end, uint16_t y_end,
                        uint16_t color, uint32_t fill, uint32_t width) {
    Gui_Draw_Rectangle(Image, x_start, y_start, x_end, y_end, color, fill, width);
}

void Gui_Draw_Circle(uint16_t x_center, uint16_t y_center, uint16_t radius, uint16_t color,
                     uint32_t fill, uint32_t width) {
    Gui_Draw_Circle(Image, x_center, y_center, radius, color, fill, width);
}
