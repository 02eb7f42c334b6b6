// Text in the five bitmap fonts, numbers and clock readings, written a packed word at a time
// through glyphs turned the way the image lies.
#include <algorithm>
#include <bit>
#include <cstring>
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

// Eight buffer bytes as one word, the first byte the most significant, as the packed layout
// runs; and back.
uint64_t load_packed(const uint8_t* at) {
    uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
}

void store_packed(uint8_t* at, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap64(v);
    }
    std::memcpy(at, &v, sizeof v);
}

// The 32 pixels of a turned row from pixel `from` on (which may lie before the row's start or
// run past its end, where there is no ink), as one word in the packed layout.
uint64_t row_pixels(const uint64_t* row, int words, int64_t from) {
    const auto word = [&](int64_t k) { return k >= 0 && k < words ? row[k] : uint64_t{0}; };
    const int64_t k = from >= 0 ? from / 32 : (from - 31) / 32;
    const auto shift = static_cast<unsigned>(2 * (from - 32 * k));  // 0 to 62
    return shift == 0 ? word(k) : (word(k) << shift) | (word(k + 1) >> (64 - shift));
}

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

bool turned_for(const GuiImage& image, const TurnedMask& mask) {
    const PixelMap m = pixel_map(image);
    return m.draws && mask.xx == m.xx && mask.xy == m.xy && mask.yx == m.yx && mask.yy == m.yy;
}

TurnedMask turn_mask(const GuiImage& image, const uint8_t* bits, int stride, int width,
                     int height) {
    const PixelMap m = pixel_map(image);
    TurnedMask t;
    if (!m.draws || width <= 0 || height <= 0) {
        return t;
    }
    t.width = width;
    t.height = height;
    t.xx = m.xx, t.xy = m.xy, t.yx = m.yx, t.yy = m.yy;
    t.raw_width = m.xx != 0 ? width : height;
    t.raw_height = m.xx != 0 ? height : width;
    t.words = (t.raw_width + 31) / 32;
    t.rows.assign(static_cast<size_t>(t.words) * t.raw_height, 0);
    // Raw offsets of picture pixel (col, row) from the picture's raw top-left corner.
    const int left = std::min(0, m.xx * (width - 1)) + std::min(0, m.xy * (height - 1));
    const int top = std::min(0, m.yx * (width - 1)) + std::min(0, m.yy * (height - 1));
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            if ((bits[row * stride + col / 8] & (0x80u >> (col % 8))) != 0) {
                const int i = m.xx * col + m.xy * row - left;
                const int j = m.yx * col + m.yy * row - top;
                t.rows[static_cast<size_t>(j) * t.words + i / 32] |= uint64_t{3}
                                                                     << (62 - 2 * (i % 32));
            }
        }
    }
    return t;
}

}  // namespace gui_detail

namespace {

// draw_turned with the map already at hand.
void draw_turned_on(const PixelMap& m, const gui_detail::TurnedMask& t, int64_t x, int64_t y,
                    uint16_t background, uint16_t foreground) {
    if (!m.draws || t.rows.empty() || t.xx != m.xx || t.xy != m.xy || t.yx != m.yx ||
        t.yy != m.yy) {
        return;
    }
    // Clip in logical space first: the rest of the picture costs nothing.
    const int64_t col0 = std::max<int64_t>(0, -x), col1 = std::min<int64_t>(t.width, m.x_end - x);
    const int64_t row0 = std::max<int64_t>(0, -y), row1 = std::min<int64_t>(t.height, m.y_end - y);
    if (col0 >= col1 || row0 >= row1) {
        return;
    }
    // Every logical position left lands in the buffer, so the map needs no 16-bit wrap here.
    const auto raw_x = [&](int64_t lx, int64_t ly) { return m.x0 + m.xx * lx + m.xy * ly; };
    const auto raw_y = [&](int64_t lx, int64_t ly) { return m.y0 + m.yx * lx + m.yy * ly; };
    // The whole picture's raw top-left corner, and the raw rectangle of its part in the image.
    const int64_t left = std::min(raw_x(x, y), raw_x(x + t.width - 1, y + t.height - 1));
    const int64_t top = std::min(raw_y(x, y), raw_y(x + t.width - 1, y + t.height - 1));
    const int64_t lx0 = x + col0, lx1 = x + col1 - 1, ly0 = y + row0, ly1 = y + row1 - 1;
    const int64_t rx_a = std::min(raw_x(lx0, ly0), raw_x(lx1, ly1));
    const int64_t rx_b = std::max(raw_x(lx0, ly0), raw_x(lx1, ly1));
    const int64_t ry_a = std::min(raw_y(lx0, ly0), raw_y(lx1, ly1));
    const int64_t ry_b = std::max(raw_y(lx0, ly0), raw_y(lx1, ly1));

    const bool opaque = background != BG_TRANSPARENT;
    const uint64_t fg_fill = (foreground & 3u) * 0x5555555555555555u;
    const uint64_t bg_fill = (background & 3u) * 0x5555555555555555u;
    const size_t buffer_end = size_t{m.im.RowBytes} * m.im.Rows;
    // Each raw row goes in words of 32 pixels from the first byte it touches. Only the first and
    // the last word of a row have pixels outside the image, the same in every row.
    const int64_t first = rx_a & ~int64_t{3};
    const int count = static_cast<int>((rx_b - first) / 32 + 1);
    const int64_t tail = rx_b - (first + 32 * (count - 1)) + 1;  // 1 to 32 pixels
    const uint64_t head_cover = ~uint64_t{0} >> (2 * (rx_a - first));
    const uint64_t tail_cover = tail >= 32 ? ~uint64_t{0} : ~(~uint64_t{0} >> (2 * tail));
    const auto cover_of = [&](int k) {
        return (k == 0 ? head_cover : ~uint64_t{0}) & (k == count - 1 ? tail_cover : ~uint64_t{0});
    };
    const auto put = [&](size_t at, uint64_t cover, uint64_t ink) {
        const uint64_t mask = opaque ? cover : ink;
        const uint64_t value = ((fg_fill & ink) | (bg_fill & ~ink)) & mask;
        uint8_t* p = m.im.Data + at;
        if (at + 8 <= buffer_end) {
            // The bytes past the picture's are written back as they were read.
            store_packed(p, (load_packed(p) & ~mask) | value);
            return;
        }
        for (int k = 0; k < 8 && at + k < buffer_end; ++k) {
            const auto kmask = static_cast<uint8_t>(mask >> (56 - 8 * k));
            const auto kvalue = static_cast<uint8_t>(value >> (56 - 8 * k));
            p[k] = static_cast<uint8_t>((p[k] & ~kmask) | kvalue);
        }
    };
    const int64_t lead = left - first;  // where the picture's row starts in the first word
    if (count == 1 && t.words == 1 &&
        static_cast<size_t>(ry_b) * m.im.RowBytes + static_cast<size_t>(first / 4) + 8 <=
            buffer_end) {
        // A glyph of the bitmap fonts, or a small outline one, whose rows all have eight bytes
        // of buffer from their first: one word read and written a row.
        const uint64_t cover = head_cover & tail_cover;
        const uint64_t* row = t.rows.data() + static_cast<size_t>(ry_a - top);
        // Held in locals, which the writes through the buffer's bytes cannot be taken to change.
        const size_t row_bytes = m.im.RowBytes;
        uint8_t* p =
            m.im.Data + static_cast<size_t>(ry_a) * row_bytes + static_cast<size_t>(first / 4);
        const auto shift = static_cast<unsigned>(2 * (lead >= 0 ? lead : -lead));
        const uint64_t* const end = row + (ry_b - ry_a + 1);
        for (; row != end; ++row, p += row_bytes) {
            const uint64_t ink = (lead >= 0 ? *row >> shift : *row << shift) & cover;
            const uint64_t mask = opaque ? cover : ink;
            const uint64_t value = ((fg_fill & ink) | (bg_fill & ~ink)) & mask;
            store_packed(p, (load_packed(p) & ~mask) | value);
        }
        return;
    }
    for (int64_t ry = ry_a; ry <= ry_b; ++ry) {
        const uint64_t* row = t.rows.data() + static_cast<size_t>(ry - top) * t.words;
        const size_t line =
            static_cast<size_t>(ry) * m.im.RowBytes + static_cast<size_t>(first / 4);
        if (count == 1 && t.words == 1) {
            // A glyph of the bitmap fonts, or a small outline one: one word a row.
            const uint64_t ink = lead >= 0 ? row[0] >> (2 * lead) : row[0] << (-2 * lead);
            const uint64_t cover = head_cover & tail_cover;
            put(line, cover, ink & cover);
            continue;
        }
        for (int k = 0; k < count; ++k) {
            const uint64_t cover = cover_of(k);
            put(line + 8 * static_cast<size_t>(k), cover,
                row_pixels(row, t.words, 32 * k - lead) & cover);
        }
    }
}

}  // namespace

namespace gui_detail {

void draw_turned(const GuiImage& image, const TurnedMask& t, int64_t x, int64_t y,
                 uint16_t background, uint16_t foreground) {
    draw_turned_on(pixel_map(image), t, x, y, background, foreground);
}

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
    draw_turned_on(g.m, g.turned->glyphs[ch - kFirstChar], x, y, background, foreground);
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
