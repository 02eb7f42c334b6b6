// Text in the five bitmap fonts, numbers and clock readings, written a packed word at a time
// through glyphs turned the way the image lies.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "epd_gui.h"
#include "epd_gui_detail.h"
#include "pixel_map.h"

using gui_detail::kCoordRange;
using gui_detail::pixel_map;
using gui_detail::PixelMap;

namespace {

// Characters the fonts have no glyph for are drawn as this one, so that a stray byte shows as
// a visible mark in its own cell instead of vanishing or reading another glyph's bytes.
constexpr uint8_t kReplacementChar = '?';
constexpr uint8_t kFirstChar = 32;
constexpr uint8_t kLastChar = 126;

}  // namespace

namespace {

// A bitmap font's glyphs turned one way, made from its table the first time it is drawn that
// way on any image, so that they follow whatever the table holds.
struct TurnedFont {
    const uint8_t* table;
    uint16_t width, height;
    int xx, xy, yx, yy;
    std::vector<gui_detail::TurnedMask> glyphs;
};

constexpr int kGlyphs = kLastChar - kFirstChar + 1;
// More fonts than anyone draws with, in all eight ways; past it, text goes pixel by pixel.
constexpr std::size_t kMaxTurnedFonts = 64;

// Shared by every image and thread. Entries are made under the lock and never change, move or
// go until the program ends, so a pointer to one may be kept and read without it.
struct TurnedFonts {
    std::mutex lock;
    std::vector<std::unique_ptr<TurnedFont>> fonts;
};

TurnedFonts& turned_fonts() {
    static TurnedFonts cache;
    return cache;
}

const TurnedFont* turned_font(const GuiFont* font, const PixelMap& m) {
    // Each thread's last find: strings draw one font the same way throughout.
    thread_local const TurnedFont* last = nullptr;
    const auto fits = [&](const TurnedFont* t) {
        return t->table == font->Table && t->width == font->Width && t->height == font->Height &&
               t->xx == m.xx && t->xy == m.xy && t->yx == m.yx && t->yy == m.yy;
    };
    if (last != nullptr && fits(last)) {
        return last;
    }
    TurnedFonts& shared = turned_fonts();
    const std::lock_guard hold(shared.lock);
    std::vector<std::unique_ptr<TurnedFont>>& cache = shared.fonts;
    for (const auto& t : cache) {
        if (fits(t.get())) {
            return last = t.get();
        }
    }
    if (cache.size() >= kMaxTurnedFonts) {
        return nullptr;
    }
    auto t = std::make_unique<TurnedFont>();
    *t = {font->Table, font->Width, font->Height, m.xx, m.xy, m.yx, m.yy, {}};
    const int row_bytes = (font->Width + 7) / 8;
    t->glyphs.reserve(kGlyphs);
    for (int g = 0; g < kGlyphs; ++g) {
        t->glyphs.push_back(gui_detail::turn_mask(m.im, font->Table + g * font->Height * row_bytes,
                                                  row_bytes, font->Width, font->Height));
    }
    cache.push_back(std::move(t));
    return last = cache.back().get();
}

}  // namespace

namespace gui_detail {

void draw_char_per_pixel(const GuiImage& image, uint16_t x, uint16_t y, uint8_t ch,
                         const GuiFont* font, uint16_t background, uint16_t foreground) {
    if (x > image.Width || y > image.Height) {
        return;
    }
    if (ch < kFirstChar || ch > kLastChar) {
        ch = kReplacementChar;
    }
    const unsigned row_bytes = font->Width / 8 + (font->Width % 8 != 0 ? 1 : 0);
    const uint8_t* glyph = font->Table + (ch - kFirstChar) * font->Height * row_bytes;
    for (uint16_t row = 0; row < font->Height; ++row) {
        const uint8_t* bits = glyph + row * row_bytes;
        for (uint16_t col = 0; col < font->Width; ++col) {
            const bool set = (bits[col / 8] & (0x80 >> (col % 8))) != 0;
            const auto px = static_cast<uint16_t>(x + col);
            const auto py = static_cast<uint16_t>(y + row);
            if (set) {
                Gui_SetPixel(image, px, py, foreground);
            } else if (background != BG_TRANSPARENT) {
                Gui_SetPixel(image, px, py, background);
            }
        }
    }
}

}  // namespace gui_detail

namespace {

// A font's glyphs for one image, looked up once for all the characters of a call.
struct Glyphs {
    PixelMap m;
    const TurnedFont* turned;  // null when the font's turned glyphs cannot be had
};

// Nothing to draw (no map, or an empty font) when its map does not draw.
Glyphs glyphs_for(const GuiImage& image, const GuiFont* font) {
    Glyphs g{pixel_map(image), nullptr};
    if (g.m.draws && font->Width != 0 && font->Height != 0) {
        g.turned = turned_font(font, g.m);
    } else {
        g.m.draws = false;
    }
    return g;
}

void draw_char_with(const Glyphs& g, const GuiImage& image, uint16_t x, uint16_t y, uint8_t ch,
                    const GuiFont* font, uint16_t background, uint16_t foreground) {
    if (x > image.Width || y > image.Height || !g.m.draws) {
        return;
    }
    // A cell that runs past 65,535 wraps round to the image's first columns or rows, which the
    // word-wise path does not model; only an image that large can see it.
    if (g.turned == nullptr || uint32_t{x} + font->Width > kCoordRange ||
        uint32_t{y} + font->Height > kCoordRange) {
        gui_detail::draw_char_per_pixel(image, x, y, ch, font, background, foreground);
        return;
    }
    if (ch < kFirstChar || ch > kLastChar) {
        ch = kReplacementChar;
    }
    gui_detail::draw_turned(g.m, g.turned->glyphs[ch - kFirstChar], x, y, background, foreground);
}

}  // namespace

void Gui_Draw_Char(const GuiImage& image, uint16_t x, uint16_t y, uint8_t ch, const GuiFont* font,
                   uint16_t background, uint16_t foreground) {
    if (x > image.Width || y > image.Height) {
        return;
    }
    draw_char_with(glyphs_for(image, font), image, x, y, ch, font, background, foreground);
}

void Gui_Draw_Str(const GuiImage& image, uint16_t x_start, uint16_t y_start, const char* text,
                  const GuiFont* font, uint16_t background, uint16_t foreground) {
    if (*text == '\0') {
        return;
    }
    const Glyphs g = glyphs_for(image, font);
    uint16_t x = x_start;
    uint16_t y = y_start;
    for (const char* p = text; *p != '\0'; ++p) {
        // Compared as plain integers, so a line that would end past the edge wraps instead of
        // overflowing 16 bits.
        if (int{x} + font->Width > image.Width) {
            x = x_start;
            y = static_cast<uint16_t>(y + font->Height);
        }
        if (int{y} + font->Height > image.Height) {
            y = y_start;
            x = static_cast<uint16_t>(x + font->Width);
        }
        draw_char_with(g, image, x, y, static_cast<uint8_t>(*p), font, background, foreground);
        x = static_cast<uint16_t>(x + font->Width);
    }
}

void Gui_Draw_Num(const GuiImage& image, uint16_t x, uint16_t y, int32_t number,
                  const GuiFont* font, uint16_t background, uint16_t foreground) {
    if (x > image.Width || y > image.Height) {
        return;
    }
    // A sign, ten digits at most and the terminator. The magnitude is taken in 64 bits so the
    // smallest 32-bit value has one too.
    char text[12];
    char* p = text + sizeof text;
    *--p = '\0';
    int64_t magnitude = number < 0 ? -int64_t{number} : int64_t{number};
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0) {
        *--p = '-';
    }
    Gui_Draw_Str(image, x, y, p, font, background, foreground);
}

void Gui_draw_time(const GuiImage& image, uint16_t x_start, uint16_t y_start, const GuiTime* time,
                   const GuiFont* font, uint16_t background, uint16_t foreground) {
    const uint16_t w = font->Width;
    // A field of 100 or more has no two-digit reading; it shows as "--" rather than as a
    // wrong time.
    const auto tens = [](uint8_t v) { return v > 99 ? uint8_t{'-'} : uint8_t('0' + v / 10); };
    const auto units = [](uint8_t v) { return v > 99 ? uint8_t{'-'} : uint8_t('0' + v % 10); };
    // The colons sit in narrower slots than the digits, so their cells overlap the digits
    // beside them; later characters are drawn over earlier ones.
    const struct {
        uint16_t dx;
        uint8_t ch;
    } cells[] = {
        {0, tens(time->Hour)},
        {w, units(time->Hour)},
        {static_cast<uint16_t>(w + w / 4 + w / 2), ':'},
        {static_cast<uint16_t>(2 * w + w / 2), tens(time->Min)},
        {static_cast<uint16_t>(3 * w + w / 2), units(time->Min)},
        {static_cast<uint16_t>(4 * w + w / 2 - w / 4), ':'},
        {static_cast<uint16_t>(5 * w), tens(time->Sec)},
        {static_cast<uint16_t>(6 * w), units(time->Sec)},
    };
    const Glyphs g = glyphs_for(image, font);
    for (const auto& cell : cells) {
        draw_char_with(g, image, static_cast<uint16_t>(x_start + cell.dx), y_start, cell.ch, font,
                       background, foreground);
    }
}

// ---- On the global image ----

void Gui_Draw_Char(uint16_t x, uint16_t y, uint8_t ch, const GuiFont* font, uint16_t background,
                   uint16_t foreground) {
    Gui_Draw_Char(Image, x, y, ch, font, background, foreground);
}

void Gui_Draw_Str(uint16_t x_start, uint16_t y_start, const char* text, const GuiFont* font,
                  uint16_t background, uint16_t foreground) {
    Gui_Draw_Str(Image, x_start, y_start, text, font, background, foreground);
}

void Gui_Draw_Num(uint16_t x, uint16_t y, int32_t number, const GuiFont* font, uint16_t background,
                  uint16_t foreground) {
    Gui_Draw_Num(Image, x, y, number, font, background, foreground);
}

void Gui_draw_time(uint16_t x_start, uint16_t y_start, const GuiTime* time, const GuiFont* font,
                   uint16_t background, uint16_t foreground) {
    Gui_draw_time(Image, x_start, y_start, time, font, background, foreground);
}
