// Outline text: TrueType and OpenType fonts through FreeType, found by fontconfig name or by
// file, drawn at any pixel size from UTF-8 into an image as the bitmap text is (epd_gui.h),
// through the same rotation, mirroring and clipping; the calls without an image draw on Image.
// Library epaper29-text.
//
// Text is shaped by HarfBuzz, so that Arabic joins, Devanagari and Thai compose and kerning is
// the font's own, and a line that mixes directions is put in the order it is read by the
// Unicode bidi algorithm (FriBidi). A block of lines breaks at newlines and, given a width,
// wraps where Unicode allows a line break (libunibreak).
//
// A line's box is the font's own: from its ascender above the baseline to its descender below,
// and as wide as the advance of its glyphs. Positions are the box's top-left corner, as with
// the bitmap fonts.
#ifndef EPD_TEXT_H
#define EPD_TEXT_H

#include "epaper29_export.h"

#include <cstdint>
#include <string>
#include <vector>

#include "epd_gui.h"

// An open font at one size, with the glyphs drawn so far. Opaque. One font may be used from
// several threads: each call holds it for its duration, so threads drawing with one font take
// turns, and each thread that draws much does better with a font of its own.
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
EPAPER29_API GuiOutlineFont* Gui_Open_Font(const char* name, uint16_t pixel_size,
                                           uint8_t render = TEXT_CRISP);
// Why this thread's last Gui_Open_Font failed, as one line. Every call below given a null font
// (a Gui_Open_Font that failed) draws and measures nothing, returns 0 or empty, and says so here,
// with the reason the font was not opened after it.
EPAPER29_API const char* Gui_Font_Error();
// The font file that was taken, and its family name.
EPAPER29_API const char* Gui_Font_File(const GuiOutlineFont* font);
EPAPER29_API const char* Gui_Font_Family(const GuiOutlineFont* font);
// The size it was opened at, in pixels to the em.
EPAPER29_API uint16_t Gui_Font_Size(const GuiOutlineFont* font);
// Rows from one line's top to the next's, from the font's own line spacing.
EPAPER29_API uint16_t Gui_Font_Line_Spacing(const GuiOutlineFont* font);
// Closes a font (null is fine).
EPAPER29_API void Gui_Close_Font(GuiOutlineFont* font);
// Closes it when a std::unique_ptr<GuiOutlineFont, GuiFontCloser> goes.
struct GuiFontCloser {
    void operator()(GuiOutlineFont* font) const { Gui_Close_Font(font); }
};

// What Gui_Draw_Text would take, without drawing, for one line (a newline in it is not a
// line break: Gui_Lay_Out_Text makes lines).
EPAPER29_API GuiTextSize Gui_Measure_Text(const char* text, GuiOutlineFont* font);
// Draws NUL-terminated UTF-8 `text` with its box's top-left corner at logical (x, y): the box
// in `background` first (unless BG_TRANSPARENT), then the glyphs in `foreground`. Returns the
// advance, so that calls chain: x += Gui_Draw_Text(x, y, ...). Each malformed sequence (a stray
// continuation byte, a lead byte without its continuations, an overlong form, a surrogate, a
// value past U+10FFFF) is drawn as one U+FFFD; a character the font lacks comes from the next
// font fontconfig offers that has it, else is the font's missing-glyph box. The string is
// never read past its NUL. Nothing is drawn on an image before Image_Init.
EPAPER29_API uint16_t Gui_Draw_Text(const GuiImage& image, uint16_t x, uint16_t y, const char* text,
                                    GuiOutlineFont* font, uint16_t background, uint16_t foreground);
EPAPER29_API uint16_t Gui_Draw_Text(uint16_t x, uint16_t y, const char* text, GuiOutlineFont* font,
                                    uint16_t background, uint16_t foreground);

// Lines, as Gui_Lay_Out_Text makes them.
struct GuiTextLine {
    std::string Text;  // without its line break, and without the spaces it was wrapped after
    uint16_t Width;    // its advance
};

struct GuiTextBlock {
    std::vector<GuiTextLine> Lines;
    uint16_t Width = 0;       // of the widest line
    uint16_t Height = 0;      // from the first line's top to the last one's bottom
    bool BrokeWords = false;  // a word was wider than a line, and broken between characters
};

// Breaks UTF-8 `text` into lines: at each newline (LF, CR, CR LF, and Unicode's other line and
// paragraph separators), and where a line would be wider than `wrap_width` pixels (0: no
// wrapping) at the last place Unicode allows a line break before it; a word wider than
// `wrap_width` on its own is broken between clusters (a character with its marks). A single
// cluster wider than `wrap_width` is a line of its own, so Width > wrap_width says the text
// cannot fit at this size. Lines are the font's line spacing apart. Empty text has no lines;
// a newline at the very end starts none.
EPAPER29_API GuiTextBlock Gui_Lay_Out_Text(const char* text, GuiOutlineFont* font,
                                           uint16_t wrap_width = 0);

inline constexpr uint8_t TEXT_ALIGN_LEFT = 0;
inline constexpr uint8_t TEXT_ALIGN_CENTER = 1;
inline constexpr uint8_t TEXT_ALIGN_RIGHT = 2;

// Draws the lines of `block` from logical (x, y), each aligned within `width` pixels (0: the
// block's own width), with the box of width x block.Height in `background` first (unless
// BG_TRANSPARENT). A centred line's spare pixel, when the room is odd, is on its right.
EPAPER29_API void Gui_Draw_Text_Block(const GuiImage& image, uint16_t x, uint16_t y,
                                      const GuiTextBlock& block, GuiOutlineFont* font,
                                      uint16_t width, uint8_t align, uint16_t background,
                                      uint16_t foreground);
EPAPER29_API void Gui_Draw_Text_Block(uint16_t x, uint16_t y, const GuiTextBlock& block,
                                      GuiOutlineFont* font, uint16_t width, uint8_t align,
                                      uint16_t background, uint16_t foreground);

// The characters of `text` that neither the font nor any font fontconfig offers for it has, in
// the order they first appear, each once; controls and the characters that draw nothing of
// their own (joiners, direction marks, variation selectors) are not counted.
EPAPER29_API std::vector<uint32_t> Gui_Missing_Characters(const char* text, GuiOutlineFont* font);

// For a character no installed font has: its script's name ("Hangul", "emoji"; null when the
// character has none worth naming) and the Debian package whose fonts cover it (null when
// none is known).
struct GuiScriptHint {
    const char* Script;
    const char* Package;
};
EPAPER29_API GuiScriptHint Gui_Script_Hint(uint32_t ch);

#endif
