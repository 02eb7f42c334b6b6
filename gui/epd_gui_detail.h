// The drawing library's inner routines that its other parts (outline text) and its tests reach
// for; programs draw through epd_gui.h. The turned pictures (turned_masks.cpp) are built into
// each library that draws them; nothing here is given by a shared library.
#ifndef EPD_GUI_DETAIL_H
#define EPD_GUI_DETAIL_H

#include <cstdint>
#include <vector>

#include "epd_gui.h"
#include "fonts.h"
#include "pixel_map.h"

namespace gui_detail {

// A 1-bit picture turned the way an image lies in its buffer (its rotation and mirroring): its raw
// rows from the top, each `words` words in the packed layout of the bytes it lands in, raw
// pixel i in bits 63 - 2 (i mod 32) and 62 - 2 (i mod 32) of word i / 32, both set for ink.
// Bitmap glyphs and rendered outline glyphs are kept this way, so that drawing one is a masked
// word write for each 32 raw pixels.
struct TurnedMask {
    int width = 0, height = 0;  // as the picture was given, in logical pixels
    int raw_width = 0, raw_height = 0;
    int words = 0;                       // to a raw row
    int xx = 0, xy = 0, yx = 0, yy = 0;  // the mapping it was turned for
    std::vector<uint64_t> rows;
};

// Whether `mask` was turned the way `image` lies now.
bool turned_for(const GuiImage& image, const TurnedMask& mask);
// Turns a picture, `height` rows from the top, `stride` bytes a row, pixels left to right from
// the most significant bit on (the fonts' glyph rows, and FreeType's mono bitmaps), for `image`
// as it lies now. Empty when the image draws nothing.
TurnedMask turn_mask(const GuiImage& image, const uint8_t* bits, int stride, int width, int height);
// Draws a turned picture on `image` with its top-left at logical (x, y): set bits in the
// foreground, clear ones in the background or, with BG_TRANSPARENT, not at all. Positions left
// of or above the image, like those past its other edges, are clipped before anything is
// walked. Nothing when the image no longer lies the way the picture was turned.
void draw_turned(const GuiImage& image, const TurnedMask& mask, int64_t x, int64_t y,
                 uint16_t background, uint16_t foreground);
// The same with the image's map already at hand.
void draw_turned(const PixelMap& m, const TurnedMask& mask, int64_t x, int64_t y,
                 uint16_t background, uint16_t foreground);

// Gui_Draw_Char the plain way, one Gui_SetPixel per cell pixel: the reference the byte-wise
// path is checked against, and what it falls back to when a cell wraps past 65,535.
void draw_char_per_pixel(const GuiImage& image, uint16_t x, uint16_t y, uint8_t ch,
                         const GuiFont* font, uint16_t background, uint16_t foreground);

}  // namespace gui_detail

#endif
