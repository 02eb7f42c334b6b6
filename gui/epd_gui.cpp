#include "epd_gui.h"

#include "epd_gui_detail.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

GuiImage Image;

namespace {

// 16-bit coordinates wrap at this.
constexpr uint32_t kCoordRange = 1u << 16;

// The logical-to-raw mapping every pixel goes through, set up once per call from Image: the
// strict logical test, then rotation and mirroring, then the raw test that keeps the write
// inside the buffer. Each rotation and each mirror is an affine map in 16-bit arithmetic, so
// together they are one: raw x = x0 + xx * x + xy * y and raw y = y0 + yx * x + yy * y, wrapped
// at 16 bits, with coefficients 0, 1 or -1.
struct PixelMap {
    // A copy of Image. A byte written through Data might, for all the compiler knows, change
    // anything it reaches by pointer or reference, whose fields it would then read again for
    // every pixel; pixel loops therefore work on a local copy of the map.
    GuiImage im;
    bool draws;  // false for a rotation or mirror value that draws nothing
    int x0, xx, xy;
    int y0, yx, yy;
    // The logical positions the map lets through are exactly x < x_end, y < y_end. Rotation
    // and mirroring map the raw range [0, n) onto itself and the rest of the 16-bit range onto
    // the rest (n - v - 1 wraps to n + 65535 - v for v >= n), so only the raw axis a logical
    // coordinate lands on and the strict logical test decide. Drawing calls clip to this
    // before they walk anything, so their cost does not grow with how far they reach outside.
    uint32_t x_end, y_end;
};

PixelMap pixel_map() {
    PixelMap m{Image, true, 0, 1, 0, 0, 0, 1, 0, 0};
    const int last_x = Image.BufWidth - 1;
    const int last_y = Image.BufHeight - 1;
    switch (Image.Rotate) {
        case ROTATE_0:
            break;
        case ROTATE_90:  // (w - y - 1, x)
            m = {Image, true, last_x, 0, -1, 0, 1, 0, 0, 0};
            break;
        case ROTATE_180:  // (w - x - 1, h - y - 1)
            m = {Image, true, last_x, -1, 0, last_y, 0, -1, 0, 0};
            break;
        case ROTATE_270:  // (y, h - x - 1)
            m = {Image, true, 0, 0, 1, last_y, -1, 0, 0, 0};
            break;
        default:
            m.draws = false;
    }
    if (Image.Mirror == MIRROR_X || Image.Mirror == MIRROR_XY) {  // raw x to w - x - 1
        m.x0 = last_x - m.x0;
        m.xx = -m.xx;
        m.xy = -m.xy;
    }
    if (Image.Mirror == MIRROR_Y || Image.Mirror == MIRROR_XY) {  // raw y to h - y - 1
        m.y0 = last_y - m.y0;
        m.yx = -m.yx;
        m.yy = -m.yy;
    }
    if (Image.Mirror > MIRROR_XY) {
        m.draws = false;
    }
    if (m.draws) {
        const uint32_t across = m.xx != 0 ? Image.BufWidth : Image.BufHeight;
        const uint32_t down = m.xy != 0 ? Image.BufWidth : Image.BufHeight;
        m.x_end = std::min<uint32_t>(Image.Width + 1u, across);
        m.y_end = std::min<uint32_t>(Image.Height + 1u, down);
    }
    return m;
}

void set_pixel(const PixelMap& m, uint16_t x, uint16_t y, uint16_t color) {
    if (!m.draws || x > m.im.Width || y > m.im.Height) {
        return;
    }
    const auto raw_x = static_cast<uint16_t>(m.x0 + m.xx * x + m.xy * y);
    const auto raw_y = static_cast<uint16_t>(m.y0 + m.yx * x + m.yy * y);
    if (raw_x >= m.im.BufWidth || raw_y >= m.im.BufHeight) {
        return;
    }
    const uint32_t index = raw_x / 4u + uint32_t{raw_y} * m.im.RowBytes;
    const unsigned shift = 2u * (raw_x % 4u);
    uint8_t& byte = m.im.Data[index];
    byte = static_cast<uint8_t>((byte & ~(0xC0u >> shift)) | (((color & 3u) << 6) >> shift));
}

// A set of coordinates on one axis: up to four disjoint half-open spans in ascending order.
// Four is enough: a wrapped run clipped to the image is at most two spans, and one such set
// minus another at most four.
struct Span {
    uint32_t lo;
    uint32_t hi;
};

struct Spans {
    Span span[4];
    int count = 0;

    void add(uint32_t lo, uint32_t hi) {
        if (lo < hi) {
            span[count++] = {lo, hi};
        }
    }
    bool empty() const { return count == 0; }
};

// The coordinates start, start + 1, ..., `length` of them counted with 16-bit wrap-around,
// that lie below `end`.
Spans wrapped_run(uint16_t start, uint64_t length, uint32_t end) {
    Spans s;
    if (length >= kCoordRange) {
        s.add(0, end);
        return s;
    }
    const uint32_t stop = start + static_cast<uint32_t>(length);
    if (stop <= kCoordRange) {
        s.add(start, std::min(stop, end));
    } else {
        s.add(0, std::min(stop - kCoordRange, end));
        s.add(start, end);
    }
    return s;
}

Spans intersection(const Spans& a, const Spans& b) {
    Spans s;
    for (int i = 0; i < a.count; ++i) {
        for (int j = 0; j < b.count; ++j) {
            s.add(std::max(a.span[i].lo, b.span[j].lo), std::min(a.span[i].hi, b.span[j].hi));
        }
    }
    return s;
}

// a minus b; both have at most two spans wherever this is used.
Spans difference(const Spans& a, const Spans& b) {
    Spans s;
    for (int i = 0; i < a.count; ++i) {
        uint32_t lo = a.span[i].lo;
        const uint32_t hi = a.span[i].hi;
        for (int j = 0; j < b.count && lo < hi; ++j) {
            if (b.span[j].hi <= lo || b.span[j].lo >= hi) {
                continue;
            }
            s.add(lo, b.span[j].lo);
            lo = b.span[j].hi;
        }
        s.add(lo, hi);
    }
    return s;
}

// A rectangle of logical pixels, already clipped: every x of `across` with every y of `down`.
struct Area {
    Spans across;
    Spans down;
};

// The logical pixels x_lo <= x < x_hi, y_lo <= y < y_hi, all of which land in the buffer, filled
// as the raw rectangle they map to: whole bytes in the middle of each raw row, masked ones at
// its ends.
void fill_rect(const PixelMap& m, uint32_t x_lo, uint32_t x_hi, uint32_t y_lo, uint32_t y_hi,
               uint16_t color) {
    const auto raw_x = [&](int64_t lx, int64_t ly) { return m.x0 + m.xx * lx + m.xy * ly; };
    const auto raw_y = [&](int64_t lx, int64_t ly) { return m.y0 + m.yx * lx + m.yy * ly; };
    const int64_t rx_a = std::min(raw_x(x_lo, y_lo), raw_x(x_hi - 1, y_hi - 1));
    const int64_t rx_b = std::max(raw_x(x_lo, y_lo), raw_x(x_hi - 1, y_hi - 1));
    const int64_t ry_a = std::min(raw_y(x_lo, y_lo), raw_y(x_hi - 1, y_hi - 1));
    const int64_t ry_b = std::max(raw_y(x_lo, y_lo), raw_y(x_hi - 1, y_hi - 1));
    const auto fill = static_cast<uint8_t>((color & 3u) * 0x55u);
    const int64_t first = rx_a >> 2, last = rx_b >> 2;
    // The pixels of the first and last bytes inside the rectangle.
    auto head = static_cast<uint8_t>(0xFFu >> (2 * (rx_a & 3)));
    auto tail = static_cast<uint8_t>(0xFFu << (2 * (3 - (rx_b & 3))));
    if (first == last) {
        head &= tail;
    }
    for (int64_t ry = ry_a; ry <= ry_b; ++ry) {
        uint8_t* line = m.im.Data + static_cast<size_t>(ry) * m.im.RowBytes;
        line[first] = static_cast<uint8_t>((line[first] & ~head) | (fill & head));
        if (last > first) {
            std::memset(line + first + 1, fill, static_cast<size_t>(last - first - 1));
            line[last] = static_cast<uint8_t>((line[last] & ~tail) | (fill & tail));
        }
    }
}

void paint(const PixelMap& m, const Spans& across, const Spans& down, uint16_t color) {
    if (!m.draws) {
        return;
    }
    for (int j = 0; j < down.count; ++j) {
        const uint32_t y_lo = down.span[j].lo, y_hi = std::min(down.span[j].hi, m.y_end);
        for (int i = 0; i < across.count && y_lo < y_hi; ++i) {
            const uint32_t x_lo = across.span[i].lo, x_hi = std::min(across.span[i].hi, m.x_end);
            if (x_lo < x_hi) {
                fill_rect(m, x_lo, x_hi, y_lo, y_hi, color);
            }
        }
    }
}

// Squares drawn one after another, each overlapping the one before (the points of a line, or
// of one octant of a circle). A call draws in one colour only, so painting of each square just
// what the last one did not cover leaves the same pixels as painting every square whole; a
// line of wide points then costs about the area it covers, not its length times the area of
// a point.
struct Trail {
    Area last;
};

void paint_over(const PixelMap& m, Trail& trail, const Area& area, uint16_t color) {
    const Area& last = trail.last;
    paint(m, difference(area.across, last.across), area.down, color);
    paint(m, intersection(area.across, last.across), difference(area.down, last.down), color);
    trail.last = area;
}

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

// Bresenham's walk from start to end in its error-term form; the order of the points decides
// which of them a dotted line draws.
void line_on_trail(Trail& trail, uint16_t x_start, uint16_t y_start, uint16_t x_end, uint16_t y_end,
                   uint16_t color, uint32_t width, uint32_t style, const PixelMap& m) {
    if (style != LINE_SOLID && style != LINE_DOTTED) {
        return;  // the walk would draw nothing
    }
    const int32_t dx = std::abs(int32_t{x_end} - x_start);
    const int32_t dy = std::abs(int32_t{y_end} - y_start);
    const int32_t sx = x_start > x_end ? -1 : 1;
    const int32_t sy = y_start > y_end ? -1 : 1;
    int32_t err = dx - dy;
    int32_t x = x_start;
    int32_t y = y_start;
    // At most 65,536 points, so the count never wraps.
    uint32_t count = 0;
    for (;;) {
        ++count;
        if (style == LINE_SOLID || count % 3 == 0) {
            point_on_trail(trail, static_cast<uint16_t>(x), static_cast<uint16_t>(y), color, width,
                           DOT_CENTERED, m);
        }
        if (x == x_end && y == y_end) {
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

void Image_Init(uint8_t* buffer, uint16_t width, uint16_t height, uint16_t rotate, uint16_t color) {
    Image.Data = buffer;
    Image.BufWidth = width;
    Image.BufHeight = height;
    Image.Color = color;
    Image.RowBytes = static_cast<uint16_t>(width / 4 + (width % 4 != 0 ? 1 : 0));
    Image.Rows = height;
    Image.Rotate = rotate;
    Image.Mirror = MIRROR_OFF;
    const bool upright = rotate == ROTATE_0 || rotate == ROTATE_180;
    Image.Width = upright ? width : height;
    Image.Height = upright ? height : width;
}

void Gui_SelectImage(uint8_t* buffer) {
    Image.Data = buffer;
}

void Gui_SetRotate(uint16_t rotate) {
    if (rotate == ROTATE_0 || rotate == ROTATE_90 || rotate == ROTATE_180 || rotate == ROTATE_270) {
        Image.Rotate = rotate;
    }
}

void Gui_SetMirror(uint8_t mode) {
    if (mode <= MIRROR_XY) {
        Image.Mirror = mode;
    }
}

void Gui_SetPixel(uint16_t x, uint16_t y, uint16_t color) {
    set_pixel(pixel_map(), x, y, color);
}

void Gui_Clear(uint16_t color) {
    const auto fill = static_cast<uint8_t>((color << 6) | (color << 4) | (color << 2) | color);
    const size_t bytes = size_t{Image.RowBytes} * Image.Rows;
    if (bytes != 0) {
        std::memset(Image.Data, fill, bytes);
    }
}

void Gui_ClearWindows(uint16_t x_start, uint16_t y_start, uint16_t x_end, uint16_t y_end,
                      uint16_t color) {
    const PixelMap m = pixel_map();
    Spans across;
    Spans down;
    across.add(x_start, std::min<uint32_t>(x_end, m.x_end));
    down.add(y_start, std::min<uint32_t>(y_end, m.y_end));
    paint(m, across, down, color);
}

void Gui_DrawBitMap(const uint8_t* source) {
    const size_t bytes = size_t{Image.RowBytes} * Image.Rows;
    if (bytes != 0) {
        std::memcpy(Image.Data, source, bytes);
    }
}

void Gui_Draw_Point(uint16_t x, uint16_t y, uint16_t color, uint32_t size, uint32_t style) {
    Trail fresh;
    point_on_trail(fresh, x, y, color, size, style, pixel_map());
}

void Gui_Draw_Line(uint16_t x_start, uint16_t y_start, uint16_t x_end, uint16_t y_end,
                   uint16_t color, uint32_t width, uint32_t style) {
    Trail trail;
    line_on_trail(trail, x_start, y_start, x_end, y_end, color, width, style, pixel_map());
}

void Gui_Draw_Rectangle(uint16_t x_start, uint16_t y_start, uint16_t x_end, uint16_t y_end,
                        uint16_t color, uint32_t fill, uint32_t width) {
    if (x_start > Image.Width || y_start > Image.Height || x_end > Image.Width ||
        y_end > Image.Height) {
        return;
    }
    const PixelMap m = pixel_map();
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

void Gui_Draw_Circle(uint16_t x_center, uint16_t y_center, uint16_t radius, uint16_t color,
                     uint32_t fill, uint32_t width) {
    if (x_center > Image.Width || y_center > Image.Height) {
        puts("ERR:circle center point out of screen area!\r");
        return;
    }
    if ((fill != DRAW_EMPTY && fill != DRAW_FULL) || width == 0) {
        return;  // the walk would draw nothing
    }
    const PixelMap m = pixel_map();
    const uint16_t xc = x_center;
    const uint16_t yc = y_center;
    // One trail for each of the eight mirrored points (outline) or for each piece of the eight
    // mirrored spans (filled): each moves by at most one pixel a step.
    Trail trails[8][2];
    // Each of the eight points (or spans) has one coordinate that is the centre's plus or minus
    // the step x. Past the last step at which any of those passes the logical test nothing
    // more is drawn, so a radius far larger than the image ends with the image.
    const int32_t last = std::max({last_passing_step(xc, true, Image.Width, radius),
                                   last_passing_step(xc, false, Image.Width, radius),
                                   last_passing_step(yc, true, Image.Height, radius),
                                   last_passing_step(yc, false, Image.Height, radius)});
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

// ---- Text, numbers and clock readings --------------------------------------------------------

namespace {

// Characters the fonts have no glyph for are drawn as this one, so that a stray byte shows as
// a visible mark in its own cell instead of vanishing or reading another glyph's bytes.
constexpr uint8_t kReplacementChar = '?';
constexpr uint8_t kFirstChar = 32;
constexpr uint8_t kLastChar = 126;

}  // namespace

namespace {

// Eight buffer bytes as one word, the first byte the most significant, as the packed layout
// runs; and back.
uint64_t load_packed(const uint8_t* at) {
    uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
}

void store_packed(uint8_t* at, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap64(v);
    }
    std::memcpy(at, &v, sizeof v);
}

// The 32 pixels of a turned row from pixel `from` on (which may lie before the row's start or
// run past its end, where there is no ink), as one word in the packed layout.
uint64_t row_pixels(const uint64_t* row, int words, int64_t from) {
    const auto word = [&](int64_t k) { return k >= 0 && k < words ? row[k] : uint64_t{0}; };
    const int64_t k = from >= 0 ? from / 32 : (from - 31) / 32;
    const auto shift = static_cast<unsigned>(2 * (from - 32 * k));  // 0 to 62
    return shift == 0 ? word(k) : (word(k) << shift) | (word(k + 1) >> (64 - shift));
}

// A bitmap font's glyphs turned one way, made from its table the first time it is drawn that
// way, so that they follow whatever the table holds.
struct TurnedFont {
    const uint8_t* table;
    uint16_t width, height;
    int xx, xy, yx, yy;
    std::vector<gui_detail::TurnedMask> glyphs;
};

constexpr int kGlyphs = kLastChar - kFirstChar + 1;
// More fonts than anyone draws with, in all eight ways; past it, text goes pixel by pixel.
constexpr std::size_t kMaxTurnedFonts = 64;

const TurnedFont* turned_font(const GuiFont* font, const PixelMap& m) {
    static std::vector<std::unique_ptr<TurnedFont>> cache;
    static const TurnedFont* last = nullptr;  // strings draw one font the same way throughout
    const auto fits = [&](const TurnedFont* t) {
        return t->table == font->Table && t->width == font->Width && t->height == font->Height &&
               t->xx == m.xx && t->xy == m.xy && t->yx == m.yx && t->yy == m.yy;
    };
    if (last != nullptr && fits(last)) {
        return last;
    }
    for (const auto& t : cache) {
        if (fits(t.get())) {
            return last = t.get();
        }
    }
    if (cache.size() >= kMaxTurnedFonts) {
        return nullptr;
    }
    auto t = std::make_unique<TurnedFont>();
    *t = {font->Table, font->Width, font->Height, m.xx, m.xy, m.yx, m.yy, {}};
    const int row_bytes = (font->Width + 7) / 8;
    t->glyphs.reserve(kGlyphs);
    for (int g = 0; g < kGlyphs; ++g) {
        t->glyphs.push_back(gui_detail::turn_mask(font->Table + g * font->Height * row_bytes,
                                                  row_bytes, font->Width, font->Height));
    }
    cache.push_back(std::move(t));
    return last = cache.back().get();
}

}  // namespace

namespace gui_detail {

bool turned_for_image(const TurnedMask& mask) {
    const PixelMap m = pixel_map();
    return m.draws && mask.xx == m.xx && mask.xy == m.xy && mask.yx == m.yx && mask.yy == m.yy;
}

TurnedMask turn_mask(const uint8_t* bits, int stride, int width, int height) {
    const PixelMap m = pixel_map();
    TurnedMask t;
    if (!m.draws || width <= 0 || height <= 0) {
        return t;
    }
    t.width = width;
    t.height = height;
    t.xx = m.xx, t.xy = m.xy, t.yx = m.yx, t.yy = m.yy;
    t.raw_width = m.xx != 0 ? width : height;
    t.raw_height = m.xx != 0 ? height : width;
    t.words = (t.raw_width + 31) / 32;
    t.rows.assign(static_cast<size_t>(t.words) * t.raw_height, 0);
    // Raw offsets of picture pixel (col, row) from the picture's raw top-left corner.
    const int left = std::min(0, m.xx * (width - 1)) + std::min(0, m.xy * (height - 1));
    const int top = std::min(0, m.yx * (width - 1)) + std::min(0, m.yy * (height - 1));
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            if ((bits[row * stride + col / 8] & (0x80u >> (col % 8))) != 0) {
                const int i = m.xx * col + m.xy * row - left;
                const int j = m.yx * col + m.yy * row - top;
                t.rows[static_cast<size_t>(j) * t.words + i / 32] |= uint64_t{3}
                                                                     << (62 - 2 * (i % 32));
            }
        }
    }
    return t;
}

}  // namespace gui_detail

namespace {

// draw_turned with the map already at hand.
void draw_turned_on(const PixelMap& m, const gui_detail::TurnedMask& t, int64_t x, int64_t y,
                    uint16_t background, uint16_t foreground) {
    if (!m.draws || t.rows.empty() || t.xx != m.xx || t.xy != m.xy || t.yx != m.yx ||
        t.yy != m.yy) {
        return;
    }
    // Clip in logical space first: the rest of the picture costs nothing.
    const int64_t col0 = std::max<int64_t>(0, -x), col1 = std::min<int64_t>(t.width, m.x_end - x);
    const int64_t row0 = std::max<int64_t>(0, -y), row1 = std::min<int64_t>(t.height, m.y_end - y);
    if (col0 >= col1 || row0 >= row1) {
        return;
    }
    // Every logical position left lands in the buffer, so the map needs no 16-bit wrap here.
    const auto raw_x = [&](int64_t lx, int64_t ly) { return m.x0 + m.xx * lx + m.xy * ly; };
    const auto raw_y = [&](int64_t lx, int64_t ly) { return m.y0 + m.yx * lx + m.yy * ly; };
    // The whole picture's raw top-left corner, and the raw rectangle of its part in the image.
    const int64_t left = std::min(raw_x(x, y), raw_x(x + t.width - 1, y + t.height - 1));
    const int64_t top = std::min(raw_y(x, y), raw_y(x + t.width - 1, y + t.height - 1));
    const int64_t lx0 = x + col0, lx1 = x + col1 - 1, ly0 = y + row0, ly1 = y + row1 - 1;
    const int64_t rx_a = std::min(raw_x(lx0, ly0), raw_x(lx1, ly1));
    const int64_t rx_b = std::max(raw_x(lx0, ly0), raw_x(lx1, ly1));
    const int64_t ry_a = std::min(raw_y(lx0, ly0), raw_y(lx1, ly1));
    const int64_t ry_b = std::max(raw_y(lx0, ly0), raw_y(lx1, ly1));

    const bool opaque = background != BG_TRANSPARENT;
    const uint64_t fg_fill = (foreground & 3u) * 0x5555555555555555u;
    const uint64_t bg_fill = (background & 3u) * 0x5555555555555555u;
    const size_t buffer_end = size_t{m.im.RowBytes} * m.im.Rows;
    // Each raw row goes in words of 32 pixels from the first byte it touches. Only the first and
    // the last word of a row have pixels outside the image, the same in every row.
    const int64_t first = rx_a & ~int64_t{3};
    const int count = static_cast<int>((rx_b - first) / 32 + 1);
    const int64_t tail = rx_b - (first + 32 * (count - 1)) + 1;  // 1 to 32 pixels
    const uint64_t head_cover = ~uint64_t{0} >> (2 * (rx_a - first));
    const uint64_t tail_cover = tail >= 32 ? ~uint64_t{0} : ~(~uint64_t{0} >> (2 * tail));
    const auto cover_of = [&](int k) {
        return (k == 0 ? head_cover : ~uint64_t{0}) & (k == count - 1 ? tail_cover : ~uint64_t{0});
    };
    const auto put = [&](size_t at, uint64_t cover, uint64_t ink) {
        const uint64_t mask = opaque ? cover : ink;
        const uint64_t value = ((fg_fill & ink) | (bg_fill & ~ink)) & mask;
        uint8_t* p = m.im.Data + at;
        if (at + 8 <= buffer_end) {
            // The bytes past the picture's are written back as they were read.
            store_packed(p, (load_packed(p) & ~mask) | value);
            return;
        }
        for (int k = 0; k < 8 && at + k < buffer_end; ++k) {
            const auto kmask = static_cast<uint8_t>(mask >> (56 - 8 * k));
            const auto kvalue = static_cast<uint8_t>(value >> (56 - 8 * k));
            p[k] = static_cast<uint8_t>((p[k] & ~kmask) | kvalue);
        }
    };
    const int64_t lead = left - first;  // where the picture's row starts in the first word
    for (int64_t ry = ry_a; ry <= ry_b; ++ry) {
        const uint64_t* row = t.rows.data() + static_cast<size_t>(ry - top) * t.words;
        const size_t line =
            static_cast<size_t>(ry) * m.im.RowBytes + static_cast<size_t>(first / 4);
        if (count == 1 && t.words == 1) {
            // A glyph of the bitmap fonts, or a small outline one: one word a row.
            const uint64_t ink = lead >= 0 ? row[0] >> (2 * lead) : row[0] << (-2 * lead);
            const uint64_t cover = head_cover & tail_cover;
            put(line, cover, ink & cover);
            continue;
        }
        for (int k = 0; k < count; ++k) {
            const uint64_t cover = cover_of(k);
            put(line + 8 * static_cast<size_t>(k), cover,
                row_pixels(row, t.words, 32 * k - lead) & cover);
        }
    }
}

}  // namespace

namespace gui_detail {

void draw_turned(const TurnedMask& t, int64_t x, int64_t y, uint16_t background,
                 uint16_t foreground) {
    draw_turned_on(pixel_map(), t, x, y, background, foreground);
}

void draw_char_per_pixel(uint16_t x, uint16_t y, uint8_t ch, const GuiFont* font,
                         uint16_t background, uint16_t foreground) {
    if (x > Image.Width || y > Image.Height) {
        return;
    }
    if (ch < kFirstChar || ch > kLastChar) {
        ch = kReplacementChar;
    }
    const unsigned row_bytes = font->Width / 8 + (font->Width % 8 != 0 ? 1 : 0);
    const uint8_t* glyph = font->Table + (ch - kFirstChar) * font->Height * row_bytes;
    for (uint16_t row = 0; row < font->Height; ++row) {
        const uint8_t* bits = glyph + row * row_bytes;
        for (uint16_t col = 0; col < font->Width; ++col) {
            const bool set = (bits[col / 8] & (0x80 >> (col % 8))) != 0;
            const auto px = static_cast<uint16_t>(x + col);
            const auto py = static_cast<uint16_t>(y + row);
            if (set) {
                Gui_SetPixel(px, py, foreground);
            } else if (background != BG_TRANSPARENT) {
                Gui_SetPixel(px, py, background);
            }
        }
    }
}

}  // namespace gui_detail

void Gui_Draw_Char(uint16_t x, uint16_t y, uint8_t ch, const GuiFont* font, uint16_t background,
                   uint16_t foreground) {
    if (x > Image.Width || y > Image.Height) {
        return;
    }
    const PixelMap m = pixel_map();
    if (!m.draws || font->Width == 0 || font->Height == 0) {
        return;
    }
    // A cell that runs past 65,535 wraps round to the image's first columns or rows, which the
    // word-wise path does not model; only an image that large can see it.
    const TurnedFont* t =
        uint32_t{x} + font->Width > kCoordRange || uint32_t{y} + font->Height > kCoordRange
            ? nullptr
            : turned_font(font, m);
    if (t == nullptr) {
        gui_detail::draw_char_per_pixel(x, y, ch, font, background, foreground);
        return;
    }
    if (ch < kFirstChar || ch > kLastChar) {
        ch = kReplacementChar;
    }
    draw_turned_on(m, t->glyphs[ch - kFirstChar], x, y, background, foreground);
}

void Gui_Draw_Str(uint16_t x_start, uint16_t y_start, const char* text, const GuiFont* font,
                  uint16_t background, uint16_t foreground) {
    uint16_t x = x_start;
    uint16_t y = y_start;
    for (const char* p = text; *p != '\0'; ++p) {
        // Compared as plain integers, so a line that would end past the edge wraps instead of
        // overflowing 16 bits.
        if (int{x} + font->Width > Image.Width) {
            x = x_start;
            y = static_cast<uint16_t>(y + font->Height);
        }
        if (int{y} + font->Height > Image.Height) {
            y = y_start;
            x = static_cast<uint16_t>(x + font->Width);
        }
        Gui_Draw_Char(x, y, static_cast<uint8_t>(*p), font, background, foreground);
        x = static_cast<uint16_t>(x + font->Width);
    }
}

void Gui_Draw_Num(uint16_t x, uint16_t y, int32_t number, const GuiFont* font, uint16_t background,
                  uint16_t foreground) {
    if (x > Image.Width || y > Image.Height) {
        return;
    }
    // A sign, ten digits at most and the terminator. The magnitude is taken in 64 bits so the
    // smallest 32-bit value has one too.
    char text[12];
    char* p = text + sizeof text;
    *--p = '\0';
    int64_t magnitude = number < 0 ? -int64_t{number} : int64_t{number};
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0) {
        *--p = '-';
    }
    Gui_Draw_Str(x, y, p, font, background, foreground);
}

void Gui_draw_time(uint16_t x_start, uint16_t y_start, const GuiTime* time, const GuiFont* font,
                   uint16_t background, uint16_t foreground) {
    const uint16_t w = font->Width;
    // A field of 100 or more has no two-digit reading; it shows as "--" rather than as a
    // wrong time.
    const auto tens = [](uint8_t v) { return v > 99 ? uint8_t{'-'} : uint8_t('0' + v / 10); };
    const auto units = [](uint8_t v) { return v > 99 ? uint8_t{'-'} : uint8_t('0' + v % 10); };
    // The colons sit in narrower slots than the digits, so their cells overlap the digits
    // beside them; later characters are drawn over earlier ones.
    const struct {
        uint16_t dx;
        uint8_t ch;
    } cells[] = {
        {0, tens(time->Hour)},
        {w, units(time->Hour)},
        {static_cast<uint16_t>(w + w / 4 + w / 2), ':'},
        {static_cast<uint16_t>(2 * w + w / 2), tens(time->Min)},
        {static_cast<uint16_t>(3 * w + w / 2), units(time->Min)},
        {static_cast<uint16_t>(4 * w + w / 2 - w / 4), ':'},
        {static_cast<uint16_t>(5 * w), tens(time->Sec)},
        {static_cast<uint16_t>(6 * w), units(time->Sec)},
    };
    for (const auto& cell : cells) {
        Gui_Draw_Char(static_cast<uint16_t>(x_start + cell.dx), y_start, cell.ch, font, background,
                      foreground);
    }
}
