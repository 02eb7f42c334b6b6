// The outline text's inner routines that its layout and its tests reach for; programs draw
// through epd_text.h.
#ifndef EPD_TEXT_DETAIL_H
#define EPD_TEXT_DETAIL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "epd_text.h"

namespace gui_text_detail {

// The start of Gui_Font_Error() after a call was given no font.
inline constexpr const char* kNoFont = "no font (Gui_Open_Font gave none)";
// True, with Gui_Font_Error() saying so, when `font` is null: a call given no font draws and
// measures nothing.
bool refused_without_font(const GuiOutlineFont* font);

// The next character of NUL-terminated UTF-8 at `p`, moving `p` past it; each malformed
// sequence is one U+FFFD, and `p` never moves past the NUL.
uint32_t next_code_point(const unsigned char*& p);
// Where each cluster of the shaped text starts (a character with its marks, a syllable), as
// byte offsets, ascending: the places a word too wide for a line may be broken.
std::vector<size_t> cluster_starts(GuiOutlineFont* font, const char* text);
// The box of `width` x `height` logical pixels from (x, y) on `image` in `colour`, with 16-bit
// wrap.
void fill_box(const GuiImage& image, uint16_t x, uint16_t y, uint32_t width, uint32_t height,
              uint16_t colour);
// A character that draws nothing of its own: no font is expected to have a glyph for it.
bool invisible(uint32_t ch);

}  // namespace gui_text_detail

#endif
