// Outline text: TrueType and OpenType fonts through FreeType, found by fontconfig name or by
// file, drawn at any pixel size from UTF-8 into the image the bitmap text draws into (Image,
// epd_gui.h), through the same rotation, mirroring and clipping. Library epaper29-text.
//
// A line's box is the font's own: from its ascender above the baseline to its descender below,
// and as wide as the advance of its characters (with the font's kerning). Positions are the
// box's top-left corner, as with the bitmap fonts.
#ifndef EPD_TEXT_H
#define EPD_TEXT_H

#include <cstdint>

#include "epd_gui.h"

// An open font at one size, with the glyphs drawn so far. Opaque.
struct GuiOutlineFont;

// How glyphs are rendered. Crisp is one bit a pixel with the font's hinting for it, which
// suits a panel with no grey; smooth is anti-aliased and thresholded at half coverage, which
// keeps the shapes of large type closer to their design.
inline constexpr uint8_t TEXT_CRISP = 0;
inline constexpr uint8_t TEXT_SMOOTH = 1;

// Sizes up to this many pixels (the em square) open; the panel's long side is 384.
inline constexpr uint16_t TEXT_MAX_SIZE = 1024;

struct GuiTextSize {
    uint16_t Width;     // the advance: where the next call would start
    uint16_t Height;    // the line's box, ascender to descender
    uint16_t Baseline;  // rows from the box's top to the baseline
};

// Opens `name`: a fontconfig pattern ("DejaVu Sans", "DejaVu Serif:bold", "monospace") or the
// path of a font file (anything with a '/'), at `pixel_size` pixels to the em. Null on failure
// (a name no installed font has, a file FreeType cannot read, a size of 0 or above
// TEXT_MAX_SIZE, a render mode that is neither), with the reason in Gui_Font_Error(). A generic
// name (sans-serif, serif, monospace and the like) takes whatever fontconfig prefers for it;
// any other name must be a family of the font it finds.
GuiOutlineFont* Gui_Open_Font(const char* name, uint16_t pixel_size, uint8_t render = TEXT_CRISP);
// Why the last Gui_Open_Font failed, as one line.
const char* Gui_Font_Error();
// The font file that was taken, and its family name.
const char* Gui_Font_File(const GuiOutlineFont* font);
const char* Gui_Font_Family(const GuiOutlineFont* font);
// Rows from one line's top to the next's, from the font's own line spacing.
uint16_t Gui_Font_Line_Spacing(const GuiOutlineFont* font);
// Closes a font (null is fine).
void Gui_Close_Font(GuiOutlineFont* font);
// Closes it when a std::unique_ptr<GuiOutlineFont, GuiFontCloser> goes.
struct GuiFontCloser {
    void operator()(GuiOutlineFont* font) const { Gui_Close_Font(font); }
};

// What Gui_Draw_Text would take, without drawing.
GuiTextSize Gui_Measure_Text(const char* text, GuiOutlineFont* font);
// Draws NUL-terminated UTF-8 `text` with its box's top-left corner at logical (x, y): the box
// in `background` first (unless BG_TRANSPARENT), then the glyphs in `foreground`. Returns the
// advance, so that calls chain: x += Gui_Draw_Text(x, y, ...). Each malformed sequence (a stray
// continuation byte, a lead byte without its continuations, an overlong form, a surrogate, a
// value past U+10FFFF) is drawn as one U+FFFD; a character the font lacks comes from the next
// font fontconfig offers that has it, else is the font's missing-glyph box. The string is
// never read past its NUL. Nothing is drawn before Image_Init.
uint16_t Gui_Draw_Text(uint16_t x, uint16_t y, const char* text, GuiOutlineFont* font,
                       uint16_t background, uint16_t foreground);

#endif
