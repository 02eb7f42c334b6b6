// The drawing library: draws into a caller-owned 2-bit-per-pixel frame buffer in the panel's
// packed layout (rows top to bottom, four pixels to a byte, the leftmost in bits 7-6), so a
// buffer drawn here goes to the panel unchanged.
//
// Two kinds of geometry, kept apart by name:
//   raw:     BufWidth x BufHeight pixels, RowBytes bytes to a row, as the buffer is laid out;
//   logical: Width x Height pixels, as the caller draws, after rotation.
// Every drawing call takes logical positions and ends in Gui_SetPixel, the one place where
// rotation and mirroring turn a logical position into a raw one.
//
// Every call takes the image it draws on first, a GuiImage set up by Image_Init; the same call
// without it draws on the global Image, as programs with one frame buffer do. Different images
// may be drawn on from different threads at once; one image is drawn on from one thread at a
// time. Nothing else is shared between calls but the fonts' turned glyphs (see Text), which are
// made under a lock.
//
// Coordinates are unsigned 16-bit and wrap: a position computed to the left of or above the
// origin becomes a large value that the bound tests reject, which clips shapes at the top and
// left edges. The bound test on a logical position is strict (x == Width passes it); the raw
// test that follows (X < BufWidth, Y < BufHeight) is what keeps every write inside the buffer.
#ifndef EPD_GUI_H
#define EPD_GUI_H

#include "epaper29_export.h"

#include <cstdint>

#include "epd_colors.h"
#include "fonts.h"

struct GuiImage {
    uint8_t* Data;       // the buffer drawn into; the caller's, never allocated or freed here
    uint16_t Width;      // logical width, after rotation
    uint16_t Height;     // logical height, after rotation
    uint16_t BufWidth;   // raw width in pixels
    uint16_t BufHeight;  // raw height in pixels (rows)
    uint16_t Color;      // the colour given to Image_Init; recorded only
    uint16_t Rotate;     // degrees; only 0, 90, 180 and 270 draw anything
    uint16_t Mirror;     // MIRROR_OFF .. MIRROR_XY; any other value draws nothing
    uint16_t RowBytes;   // bytes to a raw row
    uint16_t Rows;       // raw rows
};

// The image the calls without one draw on. Zeroed until Image_Init: drawing before it writes
// nothing. A GuiImage of one's own is zeroed the same way with GuiImage{}.
EPAPER29_API extern GuiImage Image;

inline constexpr uint16_t ROTATE_0 = 0;
inline constexpr uint16_t ROTATE_90 = 90;
inline constexpr uint16_t ROTATE_180 = 180;
inline constexpr uint16_t ROTATE_270 = 270;

// Mirroring, applied to raw coordinates after rotation.
inline constexpr uint8_t MIRROR_OFF = 0;
inline constexpr uint8_t MIRROR_X = 1;  // left-right
inline constexpr uint8_t MIRROR_Y = 2;  // top-bottom
inline constexpr uint8_t MIRROR_XY = 3;

// Point styles: DOT_CENTERED is a square of side 2 x size - 1 spanning x - size to
// x + size - 2 (so centred on (x - 1, y - 1)); any other value is a size x size square spanning
// x - 1 to x + size - 2.
inline constexpr uint32_t DOT_CENTERED = 1;
inline constexpr uint32_t DOT_CORNER = 2;

// Line styles: every point, or every third point of the walk; any other value draws nothing.
inline constexpr uint32_t LINE_SOLID = 0;
inline constexpr uint32_t LINE_DOTTED = 1;

// Rectangle and circle fill: outline or filled; any other value draws nothing.
inline constexpr uint32_t DRAW_EMPTY = 0;
inline constexpr uint32_t DRAW_FULL = 1;

// ---- Frame buffer and pixel addressing ----

// Points the image at `buffer` (BufWidth `width`, BufHeight `height`) with rotation `rotate` and no
// mirroring. Width and Height swap for any rotation but 0 and 180. The buffer must hold
// RowBytes x height bytes, RowBytes being width / 4 rounded up. Its contents are not touched.
EPAPER29_API void Image_Init(GuiImage& image, uint8_t* buffer, uint16_t width, uint16_t height,
                             uint16_t rotate, uint16_t color);
EPAPER29_API void Image_Init(uint8_t* buffer, uint16_t width, uint16_t height, uint16_t rotate,
                             uint16_t color);
// Draws into another buffer of the same set-up.
EPAPER29_API void Gui_SelectImage(GuiImage& image, uint8_t* buffer);
EPAPER29_API void Gui_SelectImage(uint8_t* buffer);
// Takes 0, 90, 180 or 270 and ignores anything else. Width and Height stay as they are.
EPAPER29_API void Gui_SetRotate(GuiImage& image, uint16_t rotate);
EPAPER29_API void Gui_SetRotate(uint16_t rotate);
// Takes MIRROR_OFF .. MIRROR_XY and ignores anything else.
EPAPER29_API void Gui_SetMirror(GuiImage& image, uint8_t mode);
EPAPER29_API void Gui_SetMirror(uint8_t mode);
// Writes the low two bits of `color` at logical (x, y), if it lands in the buffer.
EPAPER29_API void Gui_SetPixel(const GuiImage& image, uint16_t x, uint16_t y, uint16_t color);
EPAPER29_API void Gui_SetPixel(uint16_t x, uint16_t y, uint16_t color);
// Fills every byte of the buffer with `color` in all four pixels (not masked: pass 0 to 3).
EPAPER29_API void Gui_Clear(const GuiImage& image, uint16_t color);
EPAPER29_API void Gui_Clear(uint16_t color);
// Fills the logical pixels x_start <= x < x_end, y_start <= y < y_end.
EPAPER29_API void Gui_ClearWindows(const GuiImage& image, uint16_t x_start, uint16_t y_start,
                                   uint16_t x_end, uint16_t y_end, uint16_t color);
EPAPER29_API void Gui_ClearWindows(uint16_t x_start, uint16_t y_start, uint16_t x_end,
                                   uint16_t y_end, uint16_t color);
// Copies a whole packed image of the same raw layout into the buffer, unchanged.
EPAPER29_API void Gui_DrawBitMap(const GuiImage& image, const uint8_t* source);
EPAPER29_API void Gui_DrawBitMap(const uint8_t* source);

// ---- Shapes ----
// Sizes and widths of 0 draw nothing; any other size or width is drawn whole, clipped to the
// image. All positions are logical.

// A square point (see the point styles). Nothing when x > Width or y > Height.
EPAPER29_API void Gui_Draw_Point(const GuiImage& image, uint16_t x, uint16_t y, uint16_t color,
                                 uint32_t size, uint32_t style);
EPAPER29_API void Gui_Draw_Point(uint16_t x, uint16_t y, uint16_t color, uint32_t size,
                                 uint32_t style);
// A line walked from start to end, each point drawn as a DOT_CENTERED point of size `width`.
EPAPER29_API void Gui_Draw_Line(const GuiImage& image, uint16_t x_start, uint16_t y_start,
                                uint16_t x_end, uint16_t y_end, uint16_t color, uint32_t width,
                                uint32_t style);
EPAPER29_API void Gui_Draw_Line(uint16_t x_start, uint16_t y_start, uint16_t x_end, uint16_t y_end,
                                uint16_t color, uint32_t width, uint32_t style);
// Outline: four lines through both corners. Filled: the rows y_start <= y < y_end. Nothing at
// all when a corner lies beyond Width or Height. Note that the fill comes before the width.
EPAPER29_API void Gui_Draw_Rectangle(const GuiImage& image, uint16_t x_start, uint16_t y_start,
                                     uint16_t x_end, uint16_t y_end, uint16_t color, uint32_t fill,
                                     uint32_t width);
EPAPER29_API void Gui_Draw_Rectangle(uint16_t x_start, uint16_t y_start, uint16_t x_end,
                                     uint16_t y_end, uint16_t color, uint32_t fill, uint32_t width);
// A midpoint circle. A centre beyond Width or Height prints a message and draws nothing.
EPAPER29_API void Gui_Draw_Circle(const GuiImage& image, uint16_t x_center, uint16_t y_center,
                                  uint16_t radius, uint16_t color, uint32_t fill, uint32_t width);
EPAPER29_API void Gui_Draw_Circle(uint16_t x_center, uint16_t y_center, uint16_t radius,
                                  uint16_t color, uint32_t fill, uint32_t width);

// ---- Text ----
// Characters, strings, numbers and clock times in one of the fonts. Glyphs go through the same
// mapping as Gui_SetPixel, so text follows the rotation and mirroring and is clipped like any
// other drawing, with the same pixels; they are written a packed word at a time, from copies of
// the font's glyphs turned the way the image lies (made once per font and way, the only memory
// the library allocates, shared by every image and made under a lock; a font's table is taken to
// stay as it is while the program runs). The
// background comes before the foreground; a background of BG_TRANSPARENT writes only the glyph's
// own pixels and leaves the rest of the cell as it was.

inline constexpr uint16_t BG_TRANSPARENT = 255;

// A clock reading. Only Hour, Min and Sec are drawn; the date before them fills the four
// leading bytes of the record.
struct GuiTime {
    uint16_t Year;
    uint8_t Month;
    uint8_t Day;
    uint8_t Hour;
    uint8_t Min;
    uint8_t Sec;
};

// One character cell with its top-left corner at (x, y). Nothing when x > Width or
// y > Height. The fonts cover 32 (space) to 126 (tilde); any other byte is drawn as '?', so a
// character the fonts lack shows as a mark in its own cell instead of vanishing.
EPAPER29_API void Gui_Draw_Char(const GuiImage& image, uint16_t x, uint16_t y, uint8_t ch,
                                const GuiFont* font, uint16_t background, uint16_t foreground);
EPAPER29_API void Gui_Draw_Char(uint16_t x, uint16_t y, uint8_t ch, const GuiFont* font,
                                uint16_t background, uint16_t foreground);
// A NUL-terminated string from (x_start, y_start), one cell after another. A character that
// would end past the right edge starts a new line back at x_start; one whose line would end
// below the bottom goes back to the first line, one cell further right.
EPAPER29_API void Gui_Draw_Str(const GuiImage& image, uint16_t x_start, uint16_t y_start,
                               const char* text, const GuiFont* font, uint16_t background,
                               uint16_t foreground);
EPAPER29_API void Gui_Draw_Str(uint16_t x_start, uint16_t y_start, const char* text,
                               const GuiFont* font, uint16_t background, uint16_t foreground);
// A decimal number: a minus sign for a negative one, no leading zeros, "0" for zero. Nothing
// when x > Width or y > Height.
EPAPER29_API void Gui_Draw_Num(const GuiImage& image, uint16_t x, uint16_t y, int32_t number,
                               const GuiFont* font, uint16_t background, uint16_t foreground);
EPAPER29_API void Gui_Draw_Num(uint16_t x, uint16_t y, int32_t number, const GuiFont* font,
                               uint16_t background, uint16_t foreground);
// HH:MM:SS on one line, 7 cells wide: the colons sit in narrower slots than the digits, so
// their cells overlap the digits beside them and each later cell is drawn over the one before.
// A field of 100 or more has no two-digit reading and shows as "--".
EPAPER29_API void Gui_draw_time(const GuiImage& image, uint16_t x_start, uint16_t y_start,
                                const GuiTime* time, const GuiFont* font, uint16_t background,
                                uint16_t foreground);
EPAPER29_API void Gui_draw_time(uint16_t x_start, uint16_t y_start, const GuiTime* time,
                                const GuiFont* font, uint16_t background, uint16_t foreground);

#endif
