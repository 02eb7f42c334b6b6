// Shapes: the points each one visits, clipping, sizes that reach far outside the image, and
// small drawings compared with stored pictures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "canvas.h"
#include "golden.h"
#include "epd_gui.h"

namespace {

using Pixels = std::set<std::pair<unsigned, unsigned>>;

// The raw pixels that differ from white.
Pixels drawn(const Canvas& c) {
    Pixels out;
    for (unsigned y = 0; y < c.height; ++y) {
        for (unsigned x = 0; x < c.width; ++x) {
            if (c.raw(x, y) != EPD_WHITE) {
                out.insert({x, y});
            }
        }
    }
    return out;
}

// What a width-1 shape visiting `points` draws on an upright image: each point is the pixel
// one left of and one above it, when that is inside.
Pixels visited(const std::vector<std::pair<int, int>>& points) {
    Pixels out;
    for (auto [x, y] : points) {
        // The test comes before the cast, since 0 - 1 would turn into a huge unsigned number.
        // There is no upper bound, so a caller must leave out points that fall beyond the right or
        // bottom edge.
        if (x > 0 && y > 0) {
            out.insert({unsigned(x - 1), unsigned(y - 1)});
        }
    }
    return out;
}

// The drawing steps done one pixel at a time, straight as they are described, with counters
// wide enough never to wrap. The library clips and merges; it must set the same pixels.
namespace literal {

// Pixels whose x > Width or y > Height are left out before the square is walked: Gui_SetPixel
// rejects them first thing, and leaving them out keeps huge squares cheap here too.
void point(uint16_t x, uint16_t y, uint16_t color, uint32_t size, uint32_t style) {
    // This tests the position itself, not the square: a point beyond Width draws nothing even if
    // its square would reach back into the image. A position equal to Width passes, because its
    // square starts at least one pixel to the left.
    if (x > Image.Width || y > Image.Height) {
        return;
    }
    // For a centred point 2 * 0 - 1 would wrap to a huge unsigned count, and the loop below would
    // then mark the whole range instead of nothing.
    if (size == 0) {
        return;
    }
    // A centred size 3 takes 5 rounds starting 3 back, so x = 8 covers 5 to 9; a corner size 3
    // takes 3 rounds starting 1 back, so x = 5 covers 4 to 6. The 64-bit factor keeps 2 * size
    // from wrapping for sizes near 2^32.
    const uint64_t rounds = style == DOT_CENTERED ? 2ull * size - 1 : size;
    // Cutting the offset to 16 bits changes nothing, as coordinates are taken modulo 65,536
    // anyway: size 100000 steps back 34464.
    const uint16_t back = style == DOT_CENTERED ? static_cast<uint16_t>(size) : 1;
    // Past 65,536 rounds the coordinates only come round again.
    std::vector<bool> xs(65536), ys(65536);
    // Columns and rows are marked separately, since the square is each marked column crossed with
    // each marked row. The cast wraps positions left of zero to the top of the range: x = 1 with
    // size 4 starts at 65533, then 65534, 65535, 0 and so on.
    for (uint64_t i = 0; i < rounds && i < 65536; ++i) {
        xs[static_cast<uint16_t>(x + i - back)] = true;
        ys[static_cast<uint16_t>(y + i - back)] = true;
    }
    // The bounds include Height and Width themselves, which leaves it to Gui_SetPixel to decide
    // about that extra row and column.
    for (unsigned j = 0; j <= Image.Height; ++j) {
        for (unsigned i = 0; i <= Image.Width; ++i) {
            if (xs[i] && ys[j]) {
                Gui_SetPixel(static_cast<uint16_t>(i), static_cast<uint16_t>(j), color);
            }
        }
    }
}

// A Bresenham walk from start to end, both included, that puts a centred square of the given width
// on each visited point. A style that is neither solid nor dotted walks the same path and draws
// nothing.
void line(uint16_t x_start, uint16_t y_start, uint16_t x_end, uint16_t y_end, uint16_t color,
          uint32_t width, uint32_t style) {
    // The differences are taken in 32 bits because two 16-bit positions can lie 65535 apart in
    // either direction, and err and its double must hold sums of such values.
    const int32_t dx = std::abs(int32_t{x_end} - x_start);
    const int32_t dy = std::abs(int32_t{y_end} - y_start);
    int32_t err = dx - dy;
    const int32_t sx = x_start > x_end ? -1 : 1;
    const int32_t sy = y_start > y_end ? -1 : 1;
    int32_t x = x_start, y = y_start;
    uint64_t count = 0;
    for (;;) {
        // Counting before the test makes the third, sixth and ninth points the dotted ones, so a
        // dotted line of one or two points draws nothing.
        ++count;
        if (style == LINE_SOLID || (style == LINE_DOTTED && count % 3 == 0)) {
            point(uint16_t(x), uint16_t(y), color, width, DOT_CENTERED);
        }
        // The end is tested after drawing and before stepping, so the last point is drawn and a
        // line from a point to itself visits exactly one.
        if (x == x_end && y == y_end) {
            break;
        }
        // Both tests below must use the error from before either step, so it is saved first. From
        // (0, 0) to (3, 1) err starts at 2: e2 = 4 moves x only, e2 = 2 moves both, e2 = 6 moves x
        // only, which visits (1, 0), (2, 1) and (3, 1).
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

void rectangle(uint16_t x_start, uint16_t y_start, uint16_t x_end, uint16_t y_end, uint16_t color,
               uint32_t fill, uint32_t width) {
    // One corner past Width or Height drops the whole rectangle, where a line with such an end is
    // still walked and clipped. Corners equal to Width or Height are accepted.
    if (x_start > Image.Width || y_start > Image.Height || x_end > Image.Width ||
        y_end > Image.Height) {
        return;
    }
    if (fill == DRAW_FULL) {
        // The row y_end is left out, so a rectangle with y_start at or below y_end in the image
        // has no rows. Swapped x positions do no harm, because the line walks either way.
        for (uint32_t y = y_start; y < y_end; ++y) {
            line(x_start, uint16_t(y), x_end, uint16_t(y), color, width, LINE_SOLID);
        }
        return;
    }
    // Whatever fill is not DRAW_FULL ends up here. The bottom edge lies on y_end itself, so with
    // the same corners the outline reaches one row lower than the filled form.
    line(x_start, y_start, x_end, y_start, color, width, LINE_SOLID);
    line(x_start, y_start, x_start, y_end, color, width, LINE_SOLID);
    line(x_end, y_start, x_end, y_end, color, width, LINE_SOLID);
    line(x_start, y_end, x_end, y_end, color, width, LINE_SOLID);
}

void circle(uint16_t xc, uint16_t yc, uint16_t radius, uint16_t color, uint32_t fill,
            uint32_t width) {
    if (xc > Image.Width || yc > Image.Height) {
        return;
    }
    // Mirrors one octant offset into all eight. An offset that passes zero wraps to a high
    // position, which point() then drops as beyond the image.
    const auto eight = [&](int32_t a, int32_t b) {
        point(uint16_t(xc + a), uint16_t(yc + b), color, width, DOT_CENTERED);
        point(uint16_t(xc + b), uint16_t(yc + a), color, width, DOT_CENTERED);
        point(uint16_t(xc - a), uint16_t(yc + b), color, width, DOT_CENTERED);
        point(uint16_t(xc - b), uint16_t(yc + a), color, width, DOT_CENTERED);
        point(uint16_t(xc - a), uint16_t(yc - b), color, width, DOT_CENTERED);
        point(uint16_t(xc - b), uint16_t(yc - a), color, width, DOT_CENTERED);
        point(uint16_t(xc + a), uint16_t(yc - b), color, width, DOT_CENTERED);
        point(uint16_t(xc + b), uint16_t(yc - a), color, width, DOT_CENTERED);
    };
    // The midpoint walk of one octant. Radius 5 starts with d = -4 and goes -1, 4, 3 while
    // visiting (0, 5), (1, 5), (2, 5) and (3, 4); the next pair is (4, 3), which ends it. Radius 0
    // never enters the loop and draws nothing.
    int32_t x = 0, y = radius, d = 1 - int32_t{radius};
    while (y > x) {
        if (fill == DRAW_EMPTY) {
            eight(x, y);
        } else if (fill == DRAW_FULL) {
            // Running s from x up to y covers the octant from its diagonal to the rim, and the
            // mirrors do the rest. At x = 0 this includes the centre. Many pixels are set
            // repeatedly, which is harmless with one colour.
            for (int32_t s = x; s <= y; ++s) {
                eight(x, s);
            }
        }
        // Both updates of d use x and y from before the step, so the changes to y and x have to
        // come after them.
        if (d < 0) {
            d += 2 * x + 3;
        } else {
            d += 2 * (x - y) + 5;
            --y;
        }
        ++x;
    }
}

}  // namespace literal

// The arbitrary-call test casts a number from 0 to 3 to this type, so the values must stay
// consecutive from zero, and a shape added here needs that range widened too.
enum class Shape { Point, Line, Rectangle, Circle };

// One record fits the four shapes, so a single table and a single random generator can feed run().
// Lines and rectangles use c and d as their second corner or end; a circle uses c alone.
struct Call {
    Shape shape;
    uint16_t a, b, c, d;  // positions, or centre and radius
    uint32_t size;        // size or width
    // Kept as a plain number so that cases can also pass values such as 5 or 7 that match no named
    // style or fill.
    uint32_t style;       // point or line style, or fill
};
constexpr uint16_t kUnused = 0;

// Draws one call on whichever canvas is selected, through the reference code or through the
// library. Both branches of a shape must pass the same arguments in the same order, or the
// comparison means nothing.
void run(const Call& k, bool use_literal) {
    const uint16_t color = EPD_RED;
    switch (k.shape) {
        case Shape::Point:
            if (use_literal) {
                literal::point(k.a, k.b, color, k.size, k.style);
            } else {
                Gui_Draw_Point(k.a, k.b, color, k.size, k.style);
            }
            break;
        case Shape::Line:
            if (use_literal) {
                literal::line(k.a, k.b, k.c, k.d, color, k.size, k.style);
            } else {
                Gui_Draw_Line(k.a, k.b, k.c, k.d, color, k.size, k.style);
            }
            break;
        // Rectangles and circles take the fill before the width, whereas points and lines take the
        // size first, so style and size change places here.
        case Shape::Rectangle:
            if (use_literal) {
                literal::rectangle(k.a, k.b, k.c, k.d, color, k.style, k.size);
            } else {
                Gui_Draw_Rectangle(k.a, k.b, k.c, k.d, color, k.style, k.size);
            }
            break;
        case Shape::Circle:
            if (use_literal) {
                literal::circle(k.a, k.b, k.c, color, k.style, k.size);
            } else {
                Gui_Draw_Circle(k.a, k.b, k.c, color, k.style, k.size);
            }
            break;
    }
}

struct SetUp {
    const char* name;
    uint16_t width, height, rotate;
    uint8_t mirror;
    uint16_t turned_to;  // a Gui_SetRotate after Image_Init, or 0 for none
};

// Upright, the panel's landscape turn with a mirror, a turn made after set-up, which leaves
// Width and Height as they were, and an image large enough for most shapes to lie wholly
// inside it, which the library draws without tests at each pixel.
constexpr SetUp kSetUps[] = {
    {"upright 21 x 13", 21, 13, ROTATE_0, MIRROR_OFF, 0},
    {"landscape, mirrored", 13, 21, ROTATE_270, MIRROR_X, 0},
    {"turned after set-up", 21, 13, ROTATE_0, MIRROR_OFF, ROTATE_90},
    {"upside down 45 x 38, mirrored", 45, 38, ROTATE_180, MIRROR_Y, 0},
};

void expect_same_as_literal(const Call& k) {
    for (const SetUp& s : kSetUps) {
        SCOPED_TRACE(s.name);
        // Both canvases are made before the mirror and turn are set, and those are set once ahead
        // of both drawings, so the two runs differ only in who does the drawing.
        Canvas literal(s.width, s.height, s.rotate);
        Canvas library(s.width, s.height, s.rotate);
        Gui_SetMirror(s.mirror);
        if (s.turned_to != 0) {
            Gui_SetRotate(s.turned_to);
        }
        literal.select();
        run(k, true);
        library.select();
        run(k, false);
        // A non-fatal check, so a mismatch in one set-up still lets the remaining ones run, each
        // named by its trace.
        EXPECT_EQ(library.ascii(), literal.ascii());
    }
}

// This is -3 cut to 16 bits. Code that counts in wider integers sees 65533, far past Width, so a
// rectangle with this corner is dropped and a line starting here walks down from the high end.
constexpr uint16_t kLeft = 65533;  // 3 left of, or above, the origin

TEST(Shapes, SameAsDrawnPixelByPixel) {
    struct Case {
        const char* name;
        Call call;
    };
    // Besides plain shapes, the table holds sizes around the points where 16-bit counters wrap.
    // The corner point of size 65530 at (12, 5) covers columns 11 to 65535 and then 0 to 4, which
    // leaves columns 5 to 10 untouched, while its rows run from 4 to 65533 without wrapping.
    const Case cases[] = {
        {"centred point in the middle", {Shape::Point, 10, 6, 0, 0, 3, DOT_CENTERED}},
        {"centred point over the top-left corner", {Shape::Point, 1, 2, 0, 0, 4, DOT_CENTERED}},
        {"centred point on Width, Height", {Shape::Point, 21, 21, 0, 0, 5, DOT_CENTERED}},
        {"corner point over the far corner", {Shape::Point, 19, 11, 0, 0, 6, DOT_CORNER}},
        {"corner point at the origin", {Shape::Point, 0, 0, 0, 0, 3, 7}},
        {"centred point of size 32768", {Shape::Point, 4, 4, 0, 0, 32768, DOT_CENTERED}},
        {"centred point of size 65535", {Shape::Point, 9, 1, 0, 0, 65535, DOT_CENTERED}},
        {"centred point beyond 16 bits", {Shape::Point, 3, 8, 0, 0, 100000, DOT_CENTERED}},
        {"corner point wrapping round", {Shape::Point, 12, 5, 0, 0, 65530, DOT_CORNER}},
        {"corner point of size 65536", {Shape::Point, 2, 2, 0, 0, 65536, DOT_CORNER}},
        {"shallow line", {Shape::Line, 1, 2, 19, 9, 1, LINE_SOLID}},
        {"steep line backwards", {Shape::Line, 15, 12, 4, 0, 1, LINE_SOLID}},
        {"wide line", {Shape::Line, 2, 10, 18, 3, 3, LINE_SOLID}},
        {"wide dotted line", {Shape::Line, 0, 0, 20, 12, 2, LINE_DOTTED}},
        {"line from far above-left", {Shape::Line, kLeft, kLeft, 20, 12, 2, LINE_SOLID}},
        {"line across the whole range", {Shape::Line, 0, 65535, 65535, 0, 4, LINE_SOLID}},
        {"line of huge points", {Shape::Line, 3, 4, 9, 7, 40000, LINE_DOTTED}},
        {"line of another style", {Shape::Line, 0, 0, 20, 12, 1, 2}},
        {"filled rectangle", {Shape::Rectangle, 3, 2, 15, 9, 1, DRAW_FULL}},
        {"filled rectangle, corners swapped", {Shape::Rectangle, 15, 2, 3, 9, 2, DRAW_FULL}},
        {"filled rectangle upside down", {Shape::Rectangle, 3, 9, 15, 2, 1, DRAW_FULL}},
        {"filled rectangle of wide rows", {Shape::Rectangle, 0, 0, 21, 13, 5, DRAW_FULL}},
        {"filled rectangle of huge rows", {Shape::Rectangle, 7, 3, 8, 4, 70000, DRAW_FULL}},
        {"outline rectangle", {Shape::Rectangle, 2, 1, 18, 11, 1, DRAW_EMPTY}},
        {"wide outline rectangle", {Shape::Rectangle, 4, 3, 13, 13, 3, DRAW_EMPTY}},
        {"rectangle of another fill", {Shape::Rectangle, 4, 3, 13, 13, 3, 5}},
        {"rectangle corner beyond Width", {Shape::Rectangle, 4, 3, 22, 8, 1, DRAW_FULL}},
        {"outline circle", {Shape::Circle, 10, 6, 5, kUnused, 1, DRAW_EMPTY}},
        {"wide outline circle", {Shape::Circle, 10, 6, 7, kUnused, 3, DRAW_EMPTY}},
        {"filled circle", {Shape::Circle, 10, 6, 5, kUnused, 1, DRAW_FULL}},
        {"wide filled circle", {Shape::Circle, 10, 6, 4, kUnused, 2, DRAW_FULL}},
        {"filled circle at the origin", {Shape::Circle, 0, 0, 9, kUnused, 1, DRAW_FULL}},
        {"filled circle on Width, Height", {Shape::Circle, 21, 13, 12, kUnused, 2, DRAW_FULL}},
        {"filled circle far larger than the image",
         {Shape::Circle, 5, 5, 300, kUnused, 1, DRAW_FULL}},
        {"outline circle of radius 65535", {Shape::Circle, 4, 7, 65535, kUnused, 2, DRAW_EMPTY}},
        {"outline circle of huge points", {Shape::Circle, 9, 9, 30, kUnused, 30000, DRAW_EMPTY}},
        {"circle of another fill", {Shape::Circle, 9, 9, 5, kUnused, 1, 2}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        expect_same_as_literal(k.call);
    }
}

// Arbitrary calls over the same set-ups, from a fixed seed: positions a little beyond every
// edge, wrapped ones among them, and small sizes with now and then a huge one.
TEST(Shapes, SameAsDrawnPixelByPixelForArbitraryCalls) {
    // The engine's sequence is fixed by the standard, but how the distribution maps it is up to
    // the standard library, so the calls repeat with one library and may differ with another.
    std::mt19937 rng(29);
    const auto pick = [&rng](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    // Negative picks wrap, -4 becoming 65532. On the 21 x 13 set-up, picks from 22 to 26 lie past
    // Width.
    const auto position = [&] { return static_cast<uint16_t>(pick(-4, 26)); };
    for (int n = 0; n < 150; ++n) {
        // About one call in ten gets a size from 30000 to 70000, on both sides of 65536; the small
        // sizes include zero.
        const uint32_t size = pick(0, 9) == 0 ? pick(30000, 70000) : pick(0, 6);
        // Values in braces are evaluated left to right, so the order of the random draws is fixed.
        // Reordering the fields or adding a draw changes the calls that follow.
        Call k{
            static_cast<Shape>(pick(0, 3)),   position(), position(), position(), position(), size,
            static_cast<uint32_t>(pick(0, 2))};
        // For a circle c is a radius, so a wrapped position there would mean tens of thousands. A
        // filled reference circle visits a number of points that grows with the square of the
        // radius, and each one near the image costs two 65,536-entry tables and a scan, so the
        // radius is bounded here.
        if (k.shape == Shape::Circle) {
            k.c = static_cast<uint16_t>(pick(0, 30));
            k.size = std::min<uint32_t>(k.size, 40);
        }
        // The trace gives the complete call, so a failing case can be copied into the fixed table
        // above.
        SCOPED_TRACE(testing::Message()
                     << "case " << n << ": shape " << int(k.shape) << " (" << k.a << ", " << k.b
                     << ", " << k.c << ", " << k.d << ") size " << k.size << " style " << k.style);
        expect_same_as_literal(k);
    }
}

TEST(Point, SquaresOfEachStyle) {
    struct Case {
        const char* name;
        uint16_t x, y;
        uint32_t size, style;
        unsigned left, top, right, bottom;  // the square drawn, inclusive
    };
    // The first two bounds follow from the position less the size when centred, or less 1
    // otherwise. Centred size 2 at (3, 15) steps back 2 and takes 3 rounds, giving columns 1 to 3
    // and rows 13 to 15.
    const Case cases[] = {
        {"centred, size 1: the pixel above-left", 5, 5, 1, DOT_CENTERED, 4, 4, 4, 4},
        {"centred, size 2", 3, 15, 2, DOT_CENTERED, 1, 13, 3, 15},
        {"centred, size 3", 8, 8, 3, DOT_CENTERED, 5, 5, 9, 9},
        {"corner, size 1", 5, 5, 1, DOT_CORNER, 4, 4, 4, 4},
        {"corner, size 3", 5, 5, 3, DOT_CORNER, 4, 4, 6, 6},
        {"any style but centred is a corner", 2, 9, 2, 0, 1, 8, 2, 9},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // On 20 x 20 none of these squares touches an edge, so clipping plays no part here.
        Canvas c(20, 20);
        Gui_Draw_Point(k.x, k.y, EPD_BLACK, k.size, k.style);
        Pixels want;
        for (unsigned y = k.top; y <= k.bottom; ++y) {
            for (unsigned x = k.left; x <= k.right; ++x) {
                want.insert({x, y});
            }
        }
        EXPECT_EQ(drawn(c), want);
    }
}

// A patch at each corner of the logical image, clipped there, in a colour of its own; the rest
// stays white.
TEST(Point, ClipsAtEachCorner) {
    struct Patch {
        uint16_t x, y, color;
        unsigned left, top, right, bottom;  // raw, inclusive
    };
    struct Case {
        const char* name;
        uint16_t rotate;
        Patch patches[4];
    };
    // A size-3 centred point spans x - 3 to x + 1. Raw 12 x 8.
    const Case cases[] = {
        {"upright",
         ROTATE_0,
         {{0, 0, EPD_BLACK, 0, 0, 1, 1},
          {12, 0, EPD_RED, 9, 0, 11, 1},
          {0, 8, EPD_YELLOW, 0, 5, 1, 7},
          {12, 8, EPD_BLACK, 9, 5, 11, 7}}},
        {"landscape",  // logical 8 x 12; raw x = y, raw y = 7 - x
         ROTATE_270,
         {{0, 0, EPD_BLACK, 0, 6, 1, 7},
          {8, 0, EPD_RED, 0, 0, 1, 2},
          {0, 12, EPD_YELLOW, 9, 6, 11, 7},
          {8, 12, EPD_BLACK, 9, 0, 11, 2}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Canvas c(12, 8, k.rotate);
        // The four patches share a canvas without overlapping, so their order does not matter. In
        // landscape the point (8, 0) spans logical x 5 to 9, clipped to 5 to 7, which is raw y 2
        // down to 0; its logical rows 0 and 1 are raw columns 0 and 1.
        for (const Patch& p : k.patches) {
            Gui_Draw_Point(p.x, p.y, p.color, 3, DOT_CENTERED);
        }
        // The canvas is 12 x 8 in raw pixels whatever the rotation, so these bounds serve both
        // cases.
        for (unsigned y = 0; y < 8; ++y) {
            for (unsigned x = 0; x < 12; ++x) {
                int want = EPD_WHITE;
                for (const Patch& p : k.patches) {
                    if (x >= p.left && x <= p.right && y >= p.top && y <= p.bottom) {
                        want = p.color;
                    }
                }
                EXPECT_EQ(c.raw(x, y), want) << "raw (" << x << ", " << y << ")";
            }
        }
    }
}

TEST(Line, VisitsPointsInWalkOrder) {
    struct Case {
        const char* name;
        uint16_t x0, y0, x1, y1;
        uint32_t style;
        // Listed in walk order for the reader; the check compares sets, so order shows only in
        // which points a dotted line picks.
        std::vector<std::pair<int, int>> points;  // the points drawn
    };
    const Case cases[] = {
        {"shallow, from the origin", 0, 0, 3, 1, LINE_SOLID, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {"steep, right to left", 4, 1, 1, 3, LINE_SOLID, {{4, 1}, {3, 2}, {2, 2}, {1, 3}}},
        {"dotted: the third and sixth", 1, 1, 7, 1, LINE_DOTTED, {{3, 1}, {6, 1}}},
        {"dotted, steep, backwards", 2, 9, 2, 1, LINE_DOTTED, {{2, 7}, {2, 4}, {2, 1}}},
        {"a point to itself", 5, 5, 5, 5, LINE_SOLID, {{5, 5}}},
        {"a point to itself, dotted", 5, 5, 5, 5, LINE_DOTTED, {}},
        {"two points, dotted", 5, 5, 6, 6, LINE_DOTTED, {}},
        {"diagonal", 2, 2, 5, 5, LINE_SOLID, {{2, 2}, {3, 3}, {4, 4}, {5, 5}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Canvas c(16, 16);
        Gui_Draw_Line(k.x0, k.y0, k.x1, k.y1, EPD_BLACK, 1, k.style);
        // visited() drops points on row or column 0, so of the four points in the first case only
        // (2, 1) and (3, 1) leave pixels, at (1, 0) and (2, 0).
        EXPECT_EQ(drawn(c), visited(k.points));
    }
}

// Each line has four points, of which only the third is drawn. Were the count carried over, the
// second line would start at 5 and draw its second point, (2, 3), instead of (3, 3).
TEST(Line, DottedCountStartsAfreshForEveryLine) {
    Canvas c(16, 16);
    Gui_Draw_Line(1, 1, 4, 1, EPD_BLACK, 1, LINE_DOTTED);
    Gui_Draw_Line(1, 3, 4, 3, EPD_BLACK, 1, LINE_DOTTED);
    EXPECT_EQ(drawn(c), visited({{3, 1}, {3, 3}}));
}

TEST(Rectangle, RowsAndOutline) {
    Canvas filled(60, 60);
    Gui_Draw_Rectangle(10, 5, 20, 45, EPD_BLACK, DRAW_FULL, 1);
    // Drawing goes to the canvas made last unless another is selected, so this one must not be
    // made before the filled rectangle is drawn.
    Canvas outline(60, 60);
    Gui_Draw_Rectangle(10, 5, 20, 45, EPD_BLACK, DRAW_EMPTY, 1);
    Pixels rows, edges;
    for (int y = 5; y <= 45; ++y) {
        for (int x = 10; x <= 20; ++x) {
            // Row 45 belongs to the outline but not to the filled form, whose last row is y_end -
            // 1.
            if (y < 45) {
                rows.insert({x - 1, y - 1});
            }
            if (y == 5 || y == 45 || x == 10 || x == 20) {
                edges.insert({x - 1, y - 1});
            }
        }
    }
    EXPECT_EQ(drawn(filled), rows);
    EXPECT_EQ(drawn(outline), edges);
}

TEST(Rectangle, CornerOutsideDrawsNothing) {
    Canvas c(20, 10);
    // Each of the next three calls has one corner coordinate out of range: x 21 past Width 20, y
    // 11 past Height 10, and a wrapped x.
    Gui_Draw_Rectangle(2, 2, 21, 5, EPD_BLACK, DRAW_FULL, 1);
    Gui_Draw_Rectangle(2, 2, 8, 11, EPD_BLACK, DRAW_EMPTY, 1);
    Gui_Draw_Rectangle(kLeft, 2, 8, 5, EPD_BLACK, DRAW_EMPTY, 1);
    Gui_Draw_Rectangle(2, 5, 8, 5, EPD_BLACK, DRAW_FULL, 1);  // no rows
    EXPECT_EQ(drawn(c), Pixels{});
    Gui_Draw_Rectangle(2, 2, 20, 10, EPD_BLACK, DRAW_FULL, 1);  // corners on Width, Height
    // Columns 2 to 20 make 19, and rows 2 to 9 make 8, as the row at y_end is not filled.
    EXPECT_EQ(drawn(c).size(), 19u * 8u);
}

TEST(Circle, VisitsTheOctantAndItsMirrors) {
    struct Case {
        uint16_t radius;
        // Offsets from the centre as (x, y) with x < y. The walk stops before the diagonal, so
        // radius 1 has a single entry.
        std::vector<std::pair<int, int>> octant;
    };
    const Case cases[] = {
        {1, {{0, 1}}},
        {2, {{0, 2}, {1, 2}}},
        {5, {{0, 5}, {1, 5}, {2, 5}, {3, 4}}},
        {18,
         {{0, 18},
          {1, 18},
          {2, 18},
          {3, 18},
          {4, 18},
          {5, 17},
          {6, 17},
          {7, 17},
          {8, 16},
          {9, 16},
          {10, 15},
          {11, 14},
          {12, 13}}},
    };
    // With the centre at 20 the largest radius, 18, reaches positions 2 to 38, so no circle is
    // clipped on a canvas of 42.
    const int c0 = 20;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "radius " << k.radius);
        Canvas c(42, 42);
        Gui_Draw_Circle(c0, c0, k.radius, EPD_BLACK, DRAW_EMPTY, 1);
        std::vector<std::pair<int, int>> points;
        for (auto [a, b] : k.octant) {
            // Swapping the pair and trying both signs gives eight points for each entry. Entries
            // with a zero give duplicates, which the set in visited() merges.
            for (auto [p, q] : {std::pair{a, b}, std::pair{b, a}}) {
                for (int sp : {-1, 1}) {
                    for (int sq : {-1, 1}) {
                        points.push_back({c0 + sp * p, c0 + sq * q});
                    }
                }
            }
        }
        EXPECT_EQ(drawn(c), visited(points));
    }
}

TEST(Circle, CentreOutsideIsReportedAndNotDrawn) {
    Canvas c(20, 10);
    // GoogleTest allows one capture of stdout at a time, so this one is read, and thereby ended,
    // before the next begins.
    testing::internal::CaptureStdout();
    Gui_Draw_Circle(21, 5, 3, EPD_BLACK, DRAW_FULL, 1);
    Gui_Draw_Circle(5, 65535, 3, EPD_BLACK, DRAW_EMPTY, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERR:circle center point out of screen area!\r\n"
              "ERR:circle center point out of screen area!\r\n");
    EXPECT_EQ(drawn(c), Pixels{});

    testing::internal::CaptureStdout();
    Gui_Draw_Circle(20, 5, 3, EPD_BLACK, DRAW_EMPTY, 1);  // x == Width: drawn, clipped
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Radius 3 visits (0, 3) and (1, 3); of their mirrors, those with x > 20 are not drawn.
    EXPECT_EQ(drawn(c), visited({{20, 8}, {20, 2}, {17, 5}, {19, 8}, {19, 2}, {17, 6}, {17, 4}}));
}

TEST(SizeZero, DrawsNothing) {
    Canvas c(20, 10);
    // Zero matters most for a centred point, where the count 2 * size - 1 would fall below zero.
    Gui_Draw_Point(5, 5, EPD_BLACK, 0, DOT_CENTERED);
    Gui_Draw_Point(5, 5, EPD_BLACK, 0, DOT_CORNER);
    Gui_Draw_Line(0, 0, 19, 9, EPD_BLACK, 0, LINE_SOLID);
    Gui_Draw_Rectangle(1, 1, 18, 8, EPD_BLACK, DRAW_FULL, 0);
    Gui_Draw_Rectangle(1, 1, 18, 8, EPD_BLACK, DRAW_EMPTY, 0);
    Gui_Draw_Circle(10, 5, 4, EPD_BLACK, DRAW_FULL, 0);
    Gui_Draw_Circle(10, 5, 4, EPD_BLACK, DRAW_EMPTY, 0);
    EXPECT_EQ(drawn(c), Pixels{});
}

// The largest sizes cover the whole image, rotated and mirrored or not, and nothing of the
// padding at the end of each raw row.
TEST(LargestSizes, CoverTheWholeImage) {
    const struct {
        const char* name;
        // Lambdas without captures convert to plain function pointers, so each case fixes its own
        // arguments.
        void (*draw)();
    } cases[] = {
        {"point of size 65535", [] { Gui_Draw_Point(2, 2, EPD_RED, 65535, DOT_CENTERED); }},
        {"filled circle of radius 65535",
         [] { Gui_Draw_Circle(3, 3, 65535, EPD_RED, DRAW_FULL, 1); }},
        {"line of points of size 2^32 - 1",
         [] { Gui_Draw_Line(0, 0, 65535, 65535, EPD_RED, 0xFFFFFFFF, LINE_DOTTED); }},
    };
    // The start points (2, 2) and (3, 3) lie inside the image in both rotations. The dotted line
    // first draws at its third point, (2, 2), whose square already covers everything; positions
    // past the edges add nothing.
    for (const auto& k : cases) {
        for (uint16_t rotate : {ROTATE_0, ROTATE_270}) {
            SCOPED_TRACE(testing::Message() << k.name << ", rotate " << rotate);
            Canvas c(10, 7, rotate);
            Gui_SetMirror(MIRROR_Y);
            k.draw();
            for (unsigned y = 0; y < 7; ++y) {
                EXPECT_EQ(c.bytes[3 * y], 0xFF);
                EXPECT_EQ(c.bytes[3 * y + 1], 0xFF);
                // Ten pixels of two bits take two and a half bytes, so a row is 3 bytes long. The
                // high half of this byte holds the last two red pixels, and the low half is the
                // padding, which must stay as it was.
                EXPECT_EQ(c.bytes[3 * y + 2], 0xF5) << "row " << y;
            }
        }
    }
}

// Small drawings compared with pictures stored in golden/, one line a raw row.
void expect_golden(const std::string& name, const Canvas& c) {
    // The qualified name picks the shared helper rather than this function. Each name stands for
    // one stored file, so two drawings must not share one.
    epdtest::expect_golden(std::string(GUI_GOLDEN_DIR) + "/" + name + ".txt", c.ascii());
}

TEST(Golden, Points) {
    Canvas c(28, 8);
    for (uint32_t size = 1; size <= 3; ++size) {
        // The centred points sit at x = 3, 8 and 13 and cover columns 2, 6 to 8 and 10 to 14; the
        // corner points begin at column 15, so the squares never overlap.
        Gui_Draw_Point(uint16_t(3 + 5 * (size - 1)), 4, EPD_BLACK, size, DOT_CENTERED);
        Gui_Draw_Point(uint16_t(16 + 4 * (size - 1)), 4, EPD_RED, size, DOT_CORNER);
    }
    expect_golden("points", c);
}

TEST(Golden, Lines) {
    Canvas c(32, 16);
    Gui_Draw_Line(1, 1, 15, 6, EPD_BLACK, 1, LINE_SOLID);
    Gui_Draw_Line(3, 15, 7, 2, EPD_RED, 1, LINE_SOLID);
    Gui_Draw_Line(17, 2, 31, 2, EPD_BLACK, 1, LINE_DOTTED);
    // Width 2 gives a square three pixels on a side at each point, since a centred size covers 2 *
    // size - 1.
    Gui_Draw_Line(18, 6, 30, 14, EPD_YELLOW, 2, LINE_SOLID);
    Gui_Draw_Line(31, 5, 20, 15, EPD_BLACK, 1, LINE_DOTTED);
    expect_golden("lines", c);
}

TEST(Golden, Rectangles) {
    Canvas c(32, 14);
    Gui_Draw_Rectangle(2, 2, 10, 8, EPD_BLACK, DRAW_EMPTY, 1);
    Gui_Draw_Rectangle(14, 3, 20, 12, EPD_RED, DRAW_FULL, 1);
    // With width 2 the edges are three pixels thick and reach columns 22 to 30 and rows 1 to 12,
    // which still fits the 32 x 14 canvas.
    Gui_Draw_Rectangle(24, 3, 30, 12, EPD_YELLOW, DRAW_EMPTY, 2);
    expect_golden("rectangles", c);
}

TEST(Golden, Circles) {
    Canvas c(40, 16);
    Gui_Draw_Circle(8, 8, 6, EPD_BLACK, DRAW_EMPTY, 1);
    Gui_Draw_Circle(21, 8, 5, EPD_RED, DRAW_FULL, 1);
    // Its thick rim covers columns 26 to 38, right beside the red circle, whose last column is 25.
    Gui_Draw_Circle(33, 8, 5, EPD_YELLOW, DRAW_EMPTY, 2);
    expect_golden("circles", c);
}

TEST(Golden, LandscapeScene) {
    // The panel's landscape turn on a small buffer: the picture is the raw buffer, on its side.
    Canvas c(12, 24, ROTATE_270);
    // The turn makes the logical image 24 x 12, so the far corner lies on Width, Height and the
    // outline follows the border, from pixel (0, 0) to (23, 11).
    Gui_Draw_Rectangle(1, 1, 24, 12, EPD_BLACK, DRAW_EMPTY, 1);
    Gui_Draw_Line(3, 3, 10, 10, EPD_RED, 1, LINE_SOLID);
    Gui_Draw_Circle(17, 6, 3, EPD_YELLOW, DRAW_FULL, 1);
    expect_golden("landscape", c);
}

}  // namespace
