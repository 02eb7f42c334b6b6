// Pictures of one bit a pixel turned the way an image lies, and drawn a packed word at a time:
// the bitmap fonts' glyphs and the outline text's rendered ones. Built into both the drawing
// library and the outline text library, so that neither gives these routines to programs.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "epd_gui.h"
#include "epd_gui_detail.h"
#include "pixel_map.h"

using gui_detail::pixel_map;
using gui_detail::PixelMap;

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

void draw_turned(const PixelMap& m, const TurnedMask& t, int64_t x, int64_t y, uint16_t background,
                 uint16_t foreground) {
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

void draw_turned(const GuiImage& image, const TurnedMask& t, int64_t x, int64_t y,
                 uint16_t background, uint16_t foreground) {
    draw_turned(pixel_map(image), t, x, y, background, foreground);
}

}  // namespace gui_detail
