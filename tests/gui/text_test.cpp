// Characters, strings, numbers and clock readings, read back from the buffer.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "canvas.h"
#include "epd_gui.h"
#include "font_cases.h"
#include "fonts.h"

namespace {

bool glyph_bit(const GuiFont& f, uint8_t ch, unsigned row, unsigned col) {
    const unsigned row_bytes = (f.Width + 7u) / 8u;
    const uint8_t* glyph = f.Table + (ch - 32u) * f.Height * row_bytes;
    return (glyph[row * row_bytes + col / 8] & (0x80 >> (col % 8))) != 0;
}

class TextFont : public testing::TestWithParam<FontCase> {};

// Every cell pixel of every glyph lands where the table puts it, so rows of one, two and
// three bytes are all read right.
TEST_P(TextFont, OpaqueCharacterPaintsItsWholeCellFromTheTable) {
    const GuiFont& f = *GetParam().font;
    Canvas c(40, 30, ROTATE_0, EPD_YELLOW);
    for (int ch = 32; ch <= 126; ++ch) {
        Gui_Draw_Char(2, 3, static_cast<uint8_t>(ch), &f, EPD_WHITE, EPD_RED);
        for (unsigned y = 0; y < c.height; ++y) {
            for (unsigned x = 0; x < c.width; ++x) {
                const bool in_cell = x >= 2 && x < 2u + f.Width && y >= 3 && y < 3u + f.Height;
                const int want = !in_cell                         ? EPD_YELLOW
                                 : glyph_bit(f, ch, y - 3, x - 2) ? EPD_RED
                                                                  : EPD_WHITE;
                ASSERT_EQ(c.raw(x, y), want) << "'" << char(ch) << "' at " << x << "," << y;
            }
        }
    }
}

TEST_P(TextFont, TransparentBackgroundLeavesTheCellAlone) {
    const GuiFont& f = *GetParam().font;
    Canvas c(40, 30, ROTATE_0, EPD_YELLOW);
    const std::string before = c.ascii();
    Gui_Draw_Char(0, 0, ' ', &f, BG_TRANSPARENT, EPD_BLACK);
    EXPECT_EQ(c.ascii(), before) << "a space draws nothing without a background";
    Gui_Draw_Char(0, 0, 'W', &f, BG_TRANSPARENT, EPD_BLACK);
    for (unsigned y = 0; y < f.Height; ++y) {
        for (unsigned x = 0; x < f.Width; ++x) {
            EXPECT_EQ(c.raw(x, y), glyph_bit(f, 'W', y, x) ? EPD_BLACK : EPD_YELLOW);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fonts, TextFont, testing::ValuesIn(kFonts),
                         [](const auto& info) { return std::string(info.param.name); });

// "" when two pictures agree, else where they first differ (a whole picture is too much to
// print).
std::string same(const std::string& a, const std::string& b) {
    if (a == b) {
        return "";
    }
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) {
        ++at;
    }
    const std::size_t width = a.find('\n') + 1;
    return "first differs at row " + std::to_string(at / width) + ", column " +
           std::to_string(at % width);
}

// What a call drew, as text, so two ways of drawing can be compared.
template <typename Draw>
std::string drawn(uint16_t w, uint16_t h, Draw draw) {
    Canvas c(w, h, ROTATE_0, EPD_WHITE);
    draw();
    return c.ascii();
}

struct Placed {
    uint16_t x, y;
    char ch;
};

std::string cells(uint16_t w, uint16_t h, const GuiFont* f, uint16_t bg,
                  std::initializer_list<Placed> placed) {
    return drawn(w, h, [&] {
        for (const Placed& p : placed) {
            Gui_Draw_Char(p.x, p.y, static_cast<uint8_t>(p.ch), f, bg, EPD_BLACK);
        }
    });
}

TEST(TextString, WrapsAtTheRightEdgeAndBackToTheTopAtTheBottom) {
    // 384 x 168, the landscape panel. Font16 cells are 11 x 16.
    const auto str = [](uint16_t x, uint16_t y, const char* s) {
        return drawn(384, 168, [&] { Gui_Draw_Str(x, y, s, &Font16, EPD_WHITE, EPD_BLACK); });
    };
    // 370 + 11 = 381 fits; 381 + 11 does not, so the second goes to the next line.
    EXPECT_EQ(same(str(370, 0, "AB"),
                   cells(384, 168, &Font16, EPD_WHITE, {{370, 0, 'A'}, {370, 16, 'B'}})),
              "");
    // From y 140 the next line would end past 168: back to the first line, one cell right.
    EXPECT_EQ(same(str(370, 140, "AB"),
                   cells(384, 168, &Font16, EPD_WHITE, {{370, 140, 'A'}, {381, 140, 'B'}})),
              "");
    // 34 cells fill a line. The 35th would start a line below the bottom, so it lands on the
    // first line's second cell, over what is there.
    EXPECT_EQ(same(str(0, 150, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHI"),
                   drawn(384, 168,
                         [] {
                             Gui_Draw_Str(0, 150, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGH", &Font16,
                                          EPD_WHITE, EPD_BLACK);
                             Gui_Draw_Char(11, 150, 'I', &Font16, EPD_WHITE, EPD_BLACK);
                         })),
              "");
}

TEST(TextString, BytesTheFontsLackShowAsAQuestionMark) {
    EXPECT_EQ(
        drawn(60, 20, [] { Gui_Draw_Str(0, 0, "a\x7f\xc3\xa9", &Font12, EPD_WHITE, EPD_BLACK); }),
        drawn(60, 20, [] { Gui_Draw_Str(0, 0, "a???", &Font12, EPD_WHITE, EPD_BLACK); }));
    EXPECT_EQ(drawn(20, 20, [] { Gui_Draw_Char(0, 0, 10, &Font12, EPD_WHITE, EPD_BLACK); }),
              drawn(20, 20, [] { Gui_Draw_Char(0, 0, '?', &Font12, EPD_WHITE, EPD_BLACK); }));
}

TEST(TextChar, StartsOnTheEdgeButNotPastIt) {
    Canvas c(20, 20);
    const std::string blank = c.ascii();
    Gui_Draw_Char(21, 0, 'X', &Font8, EPD_BLACK, EPD_BLACK);
    Gui_Draw_Char(0, 21, 'X', &Font8, EPD_BLACK, EPD_BLACK);
    Gui_Draw_Char(65535, 0, 'X', &Font8, EPD_BLACK, EPD_BLACK);
    EXPECT_EQ(c.ascii(), blank);
    Gui_Draw_Char(18, 18, 'X', &Font8, EPD_BLACK, EPD_BLACK);
    EXPECT_EQ(c.raw(19, 19), EPD_BLACK) << "clipped, not dropped";
}

struct NumberCase {
    const char* name;
    int32_t number;
    const char* text;
};

void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.name;
}

class TextNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(TextNumber, DrawsItsDecimalDigits) {
    const NumberCase& c = GetParam();
    EXPECT_EQ(drawn(200, 20, [&] { Gui_Draw_Num(1, 2, c.number, &Font16, EPD_WHITE, EPD_RED); }),
              drawn(200, 20, [&] { Gui_Draw_Str(1, 2, c.text, &Font16, EPD_WHITE, EPD_RED); }));
}

INSTANTIATE_TEST_SUITE_P(Numbers, TextNumber,
                         testing::Values(NumberCase{"ThreeDigits", 907, "907"},
                                         NumberCase{"OneDigit", 7, "7"}, NumberCase{"Zero", 0, "0"},
                                         NumberCase{"Negative", -42, "-42"},
                                         NumberCase{"Largest", INT32_MAX, "2147483647"},
                                         NumberCase{"Smallest", INT32_MIN, "-2147483648"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextClock, CellsOverlapAndLaterOnesWin) {
    // Font20 is 14 wide: digits at +0, +14, +35, +49, +70, +84, colons at +24 and +60.
    const GuiTime t{2026, 12, 20, 9, 5, 30};
    const auto placed = [](uint16_t bg) {
        return cells(120, 24, &Font20, bg,
                     {{3, 2, '0'},
                      {17, 2, '9'},
                      {27, 2, ':'},
                      {38, 2, '0'},
                      {52, 2, '5'},
                      {63, 2, ':'},
                      {73, 2, '3'},
                      {87, 2, '0'}});
    };
    for (uint16_t bg : {uint16_t{EPD_WHITE}, BG_TRANSPARENT}) {
        EXPECT_EQ(drawn(120, 24, [&] { Gui_draw_time(3, 2, &t, &Font20, bg, EPD_BLACK); }),
                  placed(bg))
            << "background " << bg;
    }
    // With a background, the first colon's cell repaints the last four columns of the hour's
    // units digit: what is left of the 9 there is the colon cell's background.
    Canvas c(120, 24);
    Gui_Clear(EPD_YELLOW);
    Gui_draw_time(3, 2, &t, &Font20, EPD_WHITE, EPD_BLACK);
    for (unsigned x = 27; x < 31; ++x) {
        for (unsigned y = 2; y < 22; ++y) {
            EXPECT_NE(c.raw(x, y), EPD_YELLOW);
        }
    }
}

TEST(TextClock, FieldsOfAHundredOrMoreShowDashes) {
    const GuiTime t{0, 0, 0, 7, 100, 255};
    EXPECT_EQ(drawn(120, 24, [&] { Gui_draw_time(0, 0, &t, &Font12, EPD_WHITE, EPD_BLACK); }),
              cells(120, 24, &Font12, EPD_WHITE,
                    {{0, 0, '0'},
                     {7, 0, '7'},
                     {11, 0, ':'},
                     {17, 0, '-'},
                     {24, 0, '-'},
                     {30, 0, ':'},
                     {35, 0, '-'},
                     {42, 0, '-'}}));
}

}  // namespace
