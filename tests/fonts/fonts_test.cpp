// The five fonts against the table format and the placement rules that text layout relies on:
// where capitals, descenders and the underscore sit, a blank space and a visible glyph for
// every other character, and clean bits past the cell width.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "fonts.h"

namespace {

struct FontCase {
    const char* name;
    const GuiFont* font;
    const uint8_t* table;
    std::size_t table_size;
    uint16_t width;
    uint16_t height;
    int cap_top;         // first row of every capital
    int descent;         // last row of g, j, p, q and y
    int underscore_top;  // the underscore fills this row to the bottom one
};

const FontCase kFonts[] = {
    {"Font8", &Font8, Font8_Table.data(), sizeof(Font8_Table), 5, 8, 0, 7, 7},
    {"Font12", &Font12, Font12_Table.data(), sizeof(Font12_Table), 7, 12, 1, 10, 11},
    {"Font16", &Font16, Font16_Table.data(), sizeof(Font16_Table), 11, 16, 2, 13, 15},
    {"Font20", &Font20, Font20_Table.data(), sizeof(Font20_Table), 14, 20, 2, 17, 18},
    {"Font24", &Font24, Font24_Table.data(), sizeof(Font24_Table), 17, 24, 3, 21, 22},
};

void PrintTo(const FontCase& f, std::ostream* os) {
    *os << f.name;
}

int row_bytes(const GuiFont& font) {
    return (font.Width + 7) / 8;
}

const uint8_t* glyph_row(const GuiFont& font, char ch, int r) {
    return font.Table + ((ch - 32) * font.Height + r) * row_bytes(font);
}

bool row_inked(const GuiFont& font, char ch, int r) {
    for (int b = 0; b < row_bytes(font); ++b) {
        if (glyph_row(font, ch, r)[b] != 0) {
            return true;
        }
    }
    return false;
}

class FontTest : public ::testing::TestWithParam<FontCase> {
   protected:
    const GuiFont& font() const { return *GetParam().font; }
    const uint8_t* row(char ch, int r) const { return glyph_row(font(), ch, r); }

    int first_row(char ch) const {
        for (int r = 0; r < font().Height; ++r) {
            if (row_inked(font(), ch, r)) {
                return r;
            }
        }
        return -1;
    }
    int last_row(char ch) const {
        for (int r = font().Height - 1; r >= 0; --r) {
            if (row_inked(font(), ch, r)) {
                return r;
            }
        }
        return -1;
    }
    bool pixel(char ch, int r, int c) const { return (row(ch, r)[c / 8] & (0x80 >> (c % 8))) != 0; }
};

TEST_P(FontTest, DescriptorAndTableSize) {
    const FontCase& f = GetParam();
    EXPECT_EQ(font().Table, f.table);
    EXPECT_EQ(font().Width, f.width);
    EXPECT_EQ(font().Height, f.height);
    EXPECT_EQ(f.table_size, 95u * f.height * ((f.width + 7) / 8));
}

TEST_P(FontTest, SpaceIsBlankAndEveryOtherCharacterHasInk) {
    EXPECT_EQ(first_row(' '), -1);
    for (char ch = '!'; ch <= '~'; ++ch) {
        EXPECT_NE(first_row(ch), -1) << "'" << ch << "' is blank";
    }
}

TEST_P(FontTest, NoBitsPastTheCellWidth) {
    const int spare = row_bytes(font()) * 8 - font().Width;
    const uint8_t spare_mask = static_cast<uint8_t>((1u << spare) - 1);
    for (char ch = ' '; ch <= '~'; ++ch) {
        for (int r = 0; r < font().Height; ++r) {
            EXPECT_EQ(row(ch, r)[row_bytes(font()) - 1] & spare_mask, 0)
                << "'" << ch << "' row " << r;
        }
    }
}

TEST_P(FontTest, CapitalsStartOnTheCapitalRow) {
    for (char ch = 'A'; ch <= 'Z'; ++ch) {
        EXPECT_EQ(first_row(ch), GetParam().cap_top) << "'" << ch << "'";
    }
}

TEST_P(FontTest, DescendersEndOnTheDescenderRow) {
    for (char ch : std::string("gjpqy")) {
        EXPECT_EQ(last_row(ch), GetParam().descent) << "'" << ch << "'";
    }
}

// Only the underscore goes below the descenders, so that lines of text set one cell height
// apart keep a clear row between them where the cell leaves one.
TEST_P(FontTest, UnderscoreAloneFillsTheBottomRows) {
    const FontCase& f = GetParam();
    EXPECT_EQ(first_row('_'), f.underscore_top);
    EXPECT_EQ(last_row('_'), f.height - 1);
    for (int r = f.underscore_top; r < f.height; ++r) {
        EXPECT_TRUE(pixel('_', r, f.width / 2)) << "row " << r;
    }
    for (char ch = '!'; ch <= '~'; ++ch) {
        if (ch != '_') {
            EXPECT_LE(last_row(ch), f.descent) << "'" << ch << "'";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllFonts, FontTest, ::testing::ValuesIn(kFonts),
                         [](const auto& info) { return std::string(info.param.name); });

// The capital A of the three smaller fonts is fixed row for row.
TEST(FontGlyphs, CapitalAOfTheSmallFonts) {
    auto glyph_a = [](const GuiFont& font) {
        const uint8_t* start = glyph_row(font, 'A', 0);
        return std::vector<uint8_t>(start, start + font.Height * row_bytes(font));
    };
    EXPECT_EQ(glyph_a(Font8), (std::vector<uint8_t>{0x60, 0x20, 0x50, 0x70, 0x88, 0xD8, 0, 0}));
    EXPECT_EQ(glyph_a(Font12), (std::vector<uint8_t>{0x00, 0x30, 0x10, 0x28, 0x28, 0x28, 0x7C, 0x44,
                                                     0xEE, 0x00, 0x00, 0x00}));
    EXPECT_EQ(glyph_a(Font16), (std::vector<uint8_t>{
                                   0x00, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x0F, 0x00, 0x09, 0x00, 0x19,
                                   0x80, 0x19, 0x80, 0x1F, 0x80, 0x30, 0xC0, 0x30, 0xC0, 0x79, 0xE0,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

// The A of the 11 x 16 font spans rows 2 to 10, of the 17 x 24 font rows 3 to 16.
TEST(FontGlyphs, CapitalAHeight) {
    struct Span {
        const GuiFont* font;
        int top, bottom;
    };
    for (const Span& s : {Span{&Font16, 2, 10}, Span{&Font24, 3, 16}}) {
        for (int r = 0; r < s.font->Height; ++r) {
            const bool inked = row_inked(*s.font, 'A', r);
            EXPECT_EQ(inked, r >= s.top && r <= s.bottom)
                << s.font->Width << " x " << s.font->Height << " row " << r;
        }
    }
}

}  // namespace
