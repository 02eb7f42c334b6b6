// The drawing library's inner routines that its other parts (outline text) and its tests reach
// for; programs draw through epd_gui.h.
#ifndef EPD_GUI_DETAIL_H
#define EPD_GUI_DETAIL_H

#include <cstdint>

#include "fonts.h"

namespace gui_detail {

// A 1-bit picture, `height` rows from the top, `stride` bytes a row, pixels left to right from
// the most significant bit on (the fonts' glyph rows, and FreeType's mono bitmaps), drawn with
// its top-left at logical (x, y) through the image's rotation and mirroring. Set bits take the
// foreground; clear ones the background, or nothing with BG_TRANSPARENT. Positions left of or
// above the image, like those past its other edges, are clipped before anything is walked, and
// the packed bytes are written a byte (four pixels) at a time.
void draw_mask(int32_t x, int32_t y, const uint8_t* bits, int stride, int width, int height,
               uint16_t background, uint16_t foreground);

// Gui_Draw_Char the plain way, one Gui_SetPixel per cell pixel: the reference the byte-wise
// path is checked against, and what it falls back to when a cell wraps past 65,535.
void draw_char_per_pixel(uint16_t x, uint16_t y, uint8_t ch, const GuiFont* font,
                         uint16_t background, uint16_t foreground);

}  // namespace gui_detail

#endif
