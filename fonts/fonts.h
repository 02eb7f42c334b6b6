// Five fixed-cell bitmap fonts for the printable ASCII characters, 32 (space) to 126 (tilde).
//
// Each table holds 95 glyphs in character order; the glyph of character c starts at byte
// (c - 32) * bytes per glyph. A glyph is Height rows from top to bottom, each row
// ceil(Width / 8) bytes, pixels left to right from bit 7 of the first byte onward. A set bit is
// ink; the bits past Width in a row's last byte are always clear.
#ifndef EPD_FONTS_H
#define EPD_FONTS_H

#include "epaper29_export.h"

#include <array>
#include <cstdint>

struct GuiFont {
    const uint8_t* Table;  // the glyph table
    uint16_t Width;        // cell width in pixels
    uint16_t Height;       // cell height in rows
};

// Size in bytes of a table of 95 glyphs in cells of width x height pixels.
constexpr std::size_t gui_font_table_size(int width, int height) {
    return std::size_t{95} * static_cast<std::size_t>(height) * ((width + 7) / 8);
}

EPAPER29_API extern const std::array<uint8_t, gui_font_table_size(5, 8)> Font8_Table;
EPAPER29_API extern const std::array<uint8_t, gui_font_table_size(7, 12)> Font12_Table;
EPAPER29_API extern const std::array<uint8_t, gui_font_table_size(11, 16)> Font16_Table;
EPAPER29_API extern const std::array<uint8_t, gui_font_table_size(14, 20)> Font20_Table;
EPAPER29_API extern const std::array<uint8_t, gui_font_table_size(17, 24)> Font24_Table;

EPAPER29_API extern const GuiFont Font8;   //  5 x  8
EPAPER29_API extern const GuiFont Font12;  //  7 x 12
EPAPER29_API extern const GuiFont Font16;  // 11 x 16
EPAPER29_API extern const GuiFont Font20;  // 14 x 20
EPAPER29_API extern const GuiFont Font24;  // 17 x 24

#endif
