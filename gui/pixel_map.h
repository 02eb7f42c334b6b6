// How the drawing library reaches a buffer: the logical-to-raw mapping of an image, through its
// rotation and mirroring, that every pixel goes through. Internal to the library.
#ifndef EPD_GUI_PIXEL_MAP_H
#define EPD_GUI_PIXEL_MAP_H

#include <algorithm>
#include <cstdint>

#include "epd_gui.h"
#include "turns.h"

namespace gui_detail {

// 16-bit coordinates wrap at this.
inline constexpr uint32_t kCoordRange = 1u << 16;

// The logical-to-raw mapping every pixel goes through, set up once per call from the image: the
// strict logical test, then rotation and mirroring, then the raw test that keeps the write
// inside the buffer. Each rotation is one of the panel's turns (turns.h) and each mirror flips
// one raw axis more; each is an affine map in 16-bit arithmetic, so together they are one: raw x =
// x0 + xx * x + xy * y and raw y = y0 + yx * x + yy * y, wrapped at 16 bits, with coefficients 0, 1
// or -1.
struct PixelMap {
    // A copy of the image's descriptor. A byte written through Data might, for all the compiler
    // knows, change anything it reaches by pointer or reference, whose fields it would then read
    // again for every pixel; pixel loops therefore work on a local copy of the map.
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

inline PixelMap pixel_map(const GuiImage& image) {
    PixelMap m{image, true, 0, 1, 0, 0, 0, 1, 0, 0};
    const int turn = epd::turn_of_rotation(image.Rotate);
    if (turn < 0 || image.Mirror > MIRROR_XY) {
        m.draws = false;
        return m;
    }
    // Mirroring, in raw coordinates after the turn, counts the raw column from the right
    // (MIRROR_X) or the raw row from the bottom (MIRROR_Y) once more.
    const epd::Turn t = epd::kTurns[turn];
    const bool flip_x = t.flip_x != (image.Mirror == MIRROR_X || image.Mirror == MIRROR_XY);
    const bool flip_y = t.flip_y != (image.Mirror == MIRROR_Y || image.Mirror == MIRROR_XY);
    if (t.swap) {  // the raw column from y, the raw row from x
        m.xx = 0, m.xy = 1, m.yx = 1, m.yy = 0;
    }
    if (flip_x) {  // raw x to w - x - 1
        m.x0 = image.BufWidth - 1;
        m.xx = -m.xx, m.xy = -m.xy;
    }
    if (flip_y) {  // raw y to h - y - 1
        m.y0 = image.BufHeight - 1;
        m.yx = -m.yx, m.yy = -m.yy;
    }
    const uint32_t across = m.xx != 0 ? image.BufWidth : image.BufHeight;
    const uint32_t down = m.xy != 0 ? image.BufWidth : image.BufHeight;
    m.x_end = std::min<uint32_t>(image.Width + 1u, across);
    m.y_end = std::min<uint32_t>(image.Height + 1u, down);
    return m;
}

inline void set_pixel(const PixelMap& m, uint16_t x, uint16_t y, uint16_t color) {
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

}  // namespace gui_detail

#endif
