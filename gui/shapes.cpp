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

// Whether a point of size 1 at (x, y) draws its pixel: the point passes the logical test
// and the pixel above and left of it lands in the buffer.
bool in_reach(const PixelMap& m, uint16_t x, uint16_t y) {
    return x >= 1 && y >= 1 && x <= m.im.Width && y <= m.im.Height && x - 1u < m.x_end &&
           y - 1u < m.y_end;
}

// Writes the pixel above and left of a point of size 1 at its raw address, with no test: for
// shapes whose every point is in reach. The map is copied into locals, which the writes
// through the buffer's bytes cannot be taken to change.
class RawWriter {
   public:
    RawWriter(const PixelMap& m, uint16_t color)
        : data_(m.im.Data),
          row_bytes_(m.im.RowBytes),
          bx_(m.x0 - m.xx - m.xy),
          by_(m.y0 - m.yx - m.yy),
          xx_(m.xx),
          xy_(m.xy),
          yx_(m.yx),
          yy_(m.yy),
          ink_(static_cast<uint8_t>((color & 3u) * 0x55u)) {}

    void operator()(int32_t x, int32_t y) const {
        const int32_t rx = bx_ + xx_ * x + xy_ * y, ry = by_ + yx_ * x + yy_ * y;
        uint8_t& byte = data_[static_cast<size_t>(ry) * row_bytes_ + static_cast<size_t>(rx >> 2)];
        const auto mask = static_cast<uint8_t>(0xC0u >> (2 * (rx & 3)));
        byte = static_cast<uint8_t>((byte & ~mask) | (ink_ & mask));
    }

   private:
    uint8_t* data_;
    size_t row_bytes_;
    int32_t bx_, by_, xx_, xy_, yx_, yy_;
    uint8_t ink_;
};

// The order of the walk's points decides which of them a dotted line draws.
void line_on_trail(Trail& trail, uint16_t x_start, uint16_t y_start, uint16_t x_end, uint16_t y_end,
                   uint16_t color, uint32_t width, uint32_t style, const PixelMap& m) {
    if (style != LINE_SOLID && style != LINE_DOTTED) {
        return;  // the walk would draw nothing
    }
    // At most 65,536 points, so the count never wraps.
    uint32_t count = 0;
    if (width == 1 && m.draws && in_reach(m, x_start, y_start) && in_reach(m, x_end, y_end)) {
        // Every point of the walk lies in the box of its ends, so each pixel lands in the
        // buffer: it is written at its raw address, with no test.
        const RawWriter put(m, color);
        walk_line(x_start, y_start, x_end, y_end, [&](int32_t x, int32_t y) {
            ++count;
            if (style == LINE_SOLID || count % 3 == 0) {
                put(x, y);
            }
        });
        return;
    }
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

// The midpoint walk of a circle's octant from (0, radius): x rises by one a step and y falls
// by one now and then, while y > x.
struct OctantWalk {
    int32_t x = 0, y, d;
    explicit OctantWalk(uint16_t radius) : y(radius), d(1 - int32_t{radius}) {}
    void step() {
        if (d < 0) {
            d += 2 * x + 3;
        } else {
            d += 2 * (x - y) + 5;
            --y;
        }
        ++x;
    }
};

// The radius up to which a filled circle is drawn from its rows' extents, kept on the stack.
constexpr int32_t kDiscRadius = 2048;

// A filled circle as one fill for each run of raw rows, when no coordinate it reaches wraps
// round into the image. The points whose squares the mirrored spans paint make a disc, D:
// centre row t holds the columns within X(|t|) of the centre, X(t) being the step's y for
// each step t of the walk, and beyond the last step the furthest step whose y reaches t.
// The logical test cuts D to [0, Width] x [0, Height]. Every row of it still holds the
// centre column, and of two rows the nearer to the centre holds the other, so a line of
// the image across the squares of several centre rows is covered by the squares of the
// nearest: one span. By the disc's symmetry the same holds along columns, so the line is
// taken along whichever logical axis the raw rows run. False when the circle is not of
// that kind, for the walk to draw it.
bool fill_disc(const PixelMap& m, uint16_t xc, uint16_t yc, uint16_t radius, uint16_t color,
               uint32_t width) {
    if (!m.draws || radius == 0 || radius > kDiscRadius || width > kDiscRadius) {
        return false;
    }
    const int64_t r = radius, w = width;
    const int64_t limit_x = m.im.Width, limit_y = m.im.Height;
    // A coordinate reached below 0 wraps to 65,536 less; it stays outside if that is past
    // both the logical test and the raw bound, as it is on any image not some 60,000 across.
    const auto stays_out = [&](int64_t c, int64_t limit) {
        return c + r + w <= int64_t{kCoordRange} - 1 && c - r - w + int64_t{kCoordRange} > limit;
    };
    if (!stays_out(xc, limit_x) || !stays_out(yc, limit_y)) {
        return false;
    }
    int32_t half[kDiscRadius + 1];
    int32_t steps = 0;  // the walk's steps are 0 .. steps - 1
    {
        for (OctantWalk o(radius); o.y > o.x; o.step()) {
            half[o.x] = o.y;
            ++steps;
        }
        int32_t u = steps - 1;
        for (int32_t t = steps; t <= radius; ++t) {
            while (half[u] < t) {
                --u;  // half[0] is the radius, so this ends
            }
            half[t] = u;
        }
    }
    // Each line of the image the disc is filled by runs along one logical axis (a_: its centre
    // coordinate, logical limit and end) and the lines are stacked along the other (s_).
    const bool rows_are_logical_rows = m.xx != 0;
    const int64_t a_c = rows_are_logical_rows ? xc : yc, s_c = rows_are_logical_rows ? yc : xc;
    const int64_t a_limit = rows_are_logical_rows ? limit_x : limit_y;
    const int64_t s_limit = rows_are_logical_rows ? limit_y : limit_x;
    const int64_t a_end = rows_are_logical_rows ? m.x_end : m.y_end;
    const int64_t s_end = rows_are_logical_rows ? m.y_end : m.x_end;
    // A centre line t (from the centre) exists for -r <= t <= r within the logical test.
    const int64_t t_min = std::max(-r, -s_c), t_max = std::min(r, s_limit - s_c);
    // A square of a centre at c covers c - w to c + w - 2.
    const int64_t first = std::max<int64_t>(0, s_c + t_min - w);
    const int64_t last = std::min<int64_t>(s_end - 1, s_c + t_max + w - 2);
    int64_t run_start = first, run_lo = 0, run_hi = 0;
    const auto flush = [&](int64_t end) {
        if (run_start < end && run_lo < run_hi) {
            if (rows_are_logical_rows) {
                fill_rect(m, static_cast<uint32_t>(run_lo), static_cast<uint32_t>(run_hi),
                          static_cast<uint32_t>(run_start), static_cast<uint32_t>(end), color);
            } else {
                fill_rect(m, static_cast<uint32_t>(run_start), static_cast<uint32_t>(end),
                          static_cast<uint32_t>(run_lo), static_cast<uint32_t>(run_hi), color);
            }
        }
    };
    for (int64_t line = first; line <= last; ++line) {
        // The centre lines whose squares reach this line, and of them the nearest the centre.
        const int64_t lo = std::max(t_min, line - s_c - w + 2);
        const int64_t hi = std::min(t_max, line - s_c + w);
        int64_t span_lo = 0, span_hi = 0;
        if (lo <= hi) {
            const int64_t t = lo > 0 ? lo : hi < 0 ? -hi : 0;
            const int64_t reach = half[t];
            span_lo = std::max<int64_t>(0, std::max<int64_t>(0, a_c - reach) - w);
            span_hi = std::min(a_end, std::min(a_limit, a_c + reach) + w - 1);
        }
        if (span_lo != run_lo || span_hi != run_hi) {
            flush(line);
            run_start = line, run_lo = span_lo, run_hi = span_hi;
        }
    }
    flush(last + 1);
    return true;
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
    // Four lines through the corners, each a row or a column of squares whose points all
    // pass the logical test: four filled rectangles.
    const uint16_t left = std::min(x_start, x_end), top = std::min(y_start, y_end);
    const Spans across = centred_run(left, std::max(x_start, x_end) - left + 1u, width, m.x_end);
    const Spans down = centred_run(top, std::max(y_start, y_end) - top + 1u, width, m.y_end);
    paint(m, across, centred_run(y_start, 1, width, m.y_end), color);
    paint(m, across, centred_run(y_end, 1, width, m.y_end), color);
    paint(m, centred_run(x_start, 1, width, m.x_end), down, color);
    paint(m, centred_run(x_end, 1, width, m.x_end), down, color);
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
    if (fill == DRAW_FULL && fill_disc(m, x_center, y_center, radius, color, width)) {
        return;
    }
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
    OctantWalk o(radius);
    if (fill == DRAW_EMPTY && width == 1 && m.draws && radius <= xc && radius <= yc &&
        uint32_t{xc} + radius < kCoordRange && uint32_t{yc} + radius < kCoordRange &&
        in_reach(m, static_cast<uint16_t>(xc - radius), static_cast<uint16_t>(yc - radius)) &&
        in_reach(m, static_cast<uint16_t>(xc + radius), static_cast<uint16_t>(yc + radius))) {
        // Every point lies in the box of those two corners.
        const RawWriter put(m, color);
        const int32_t cx = xc, cy = yc;
        for (; o.y > o.x; o.step()) {
            const int32_t x = o.x, y = o.y;
            put(cx + x, cy + y), put(cx + y, cy + x), put(cx - x, cy + y), put(cx - y, cy + x);
            put(cx - x, cy - y), put(cx - y, cy - x), put(cx + x, cy - y), put(cx + y, cy - x);
        }
        return;
    }
    for (; o.y > o.x && o.x <= last; o.step()) {
        const int32_t x = o.x, y = o.y;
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
