// Glyphs written as pictures: each row of a glyph is a string of Width characters, '#' for ink
// and '.' for background, and pack() turns the 95 pictures of a font into its table while
// compiling. A picture of the wrong size, a stray character or a glyph out of order stops the
// build, so the pictures in the font sources are the tables, not a comment beside them.
#ifndef EPD_FONTS_GLYPH_ART_H
#define EPD_FONTS_GLYPH_ART_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "fonts.h"

namespace epd_fonts {

inline constexpr int kFirstChar = 32;
inline constexpr int kGlyphCount = 95;

template <int Height>
struct GlyphArt {
    char code;                 // the character, as a check on the order
    const char* rows[Height];  // top to bottom
};

// Reached only while compiling a bad picture; being no constexpr function, it makes the
// compiler stop with its name in the message.
inline void glyph_art_error(const char* /*what*/) {}

template <int Width, int Height>
consteval std::array<uint8_t, gui_font_table_size(Width, Height)> pack(
    const GlyphArt<Height> (&art)[kGlyphCount]) {
    constexpr int kRowBytes = (Width + 7) / 8;
    std::array<uint8_t, gui_font_table_size(Width, Height)> table{};
    std::size_t at = 0;
    for (int g = 0; g < kGlyphCount; ++g) {
        if (art[g].code != kFirstChar + g) {
            glyph_art_error("glyph out of order");
        }
        for (int r = 0; r < Height; ++r) {
            const char* row = art[g].rows[r];
            if (row == nullptr) {
                glyph_art_error("glyph has too few rows");
            }
            for (int c = 0; c < Width; ++c) {
                if (row[c] == '#') {
                    table[at + static_cast<std::size_t>(c / 8)] |=
                        static_cast<uint8_t>(0x80 >> (c % 8));
                } else if (row[c] != '.') {
                    glyph_art_error("row too short or not made of '#' and '.'");
                }
            }
            if (row[Width] != '\0') {
                glyph_art_error("row too long");
            }
            at += kRowBytes;
        }
    }
    return table;
}

}  // namespace epd_fonts

#endif
