// Sets of coordinates on one axis and the clipped rectangles they make, painted a raw row at a
// time: what the shapes and fills are drawn with. Internal to the drawing library.
#ifndef EPD_GUI_SPANS_H
#define EPD_GUI_SPANS_H

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "pixel_map.h"

namespace gui_detail {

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
inline Spans wrapped_run(uint16_t start, uint64_t length, uint32_t end) {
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

inline Spans intersection(const Spans& a, const Spans& b) {
    Spans s;
    for (int i = 0; i < a.count; ++i) {
        for (int j = 0; j < b.count; ++j) {
            s.add(std::max(a.span[i].lo, b.span[j].lo), std::min(a.span[i].hi, b.span[j].hi));
        }
    }
    return s;
}

// a minus b; both have at most two spans wherever this is used.
inline Spans difference(const Spans& a, const Spans& b) {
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
inline void fill_rect(const PixelMap& m, uint32_t x_lo, uint32_t x_hi, uint32_t y_lo, uint32_t y_hi,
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

inline void paint(const PixelMap& m, const Spans& across, const Spans& down, uint16_t color) {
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

inline void paint_over(const PixelMap& m, Trail& trail, const Area& area, uint16_t color) {
    const Area& last = trail.last;
    paint(m, difference(area.across, last.across), area.down, color);
    paint(m, intersection(area.across, last.across), difference(area.down, last.down), color);
    trail.last = area;
}

}  // namespace gui_detail

#endif
