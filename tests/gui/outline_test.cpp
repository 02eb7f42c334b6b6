// Outline text through FreeType, read back from the buffer. Fonts are DejaVu (Debian's
// fonts-dejavu-core), the only ones the tests count on; figures are for its hinted outlines.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "canvas.h"
#include "epd_gui.h"
#include "epd_text.h"
#include "outline_font.h"

namespace {

using epdtest::Font;
using epdtest::open_font;

// DejaVu Sans at 16 pixels, opened once for the whole program as a program would; and at 44,
// whose glyphs take more than one 32-pixel word of a raw row.
GuiOutlineFont* sans16() {
    static Font f = open_font("DejaVu Sans", 16);
    return f.get();
}

GuiOutlineFont* sans44() {
    static Font f = open_font("DejaVu Sans", 44);
    return f.get();
}

// Where the ink of one colour lies, and how much of it.
struct Ink {
    int count = 0;
    int left = 0, top = 0, right = -1, bottom = -1;  // inclusive; right < left when none
};

// The logical pixel (x, y) of the canvas, through Image's rotation and mirroring.
int logical(const Canvas& c, unsigned x, unsigned y) {
    unsigned X = x, Y = y;
    switch (Image.Rotate) {
        case ROTATE_90:
            X = c.width - y - 1, Y = x;
            break;
        case ROTATE_180:
            X = c.width - x - 1, Y = c.height - y - 1;
            break;
        case ROTATE_270:
            X = y, Y = c.height - x - 1;
            break;
    }
    if (Image.Mirror & MIRROR_X) {
        X = c.width - X - 1;
    }
    if (Image.Mirror & MIRROR_Y) {
        Y = c.height - Y - 1;
    }
    return c.raw(X, Y);
}

Ink ink(const Canvas& c, int color) {
    Ink k;
    for (unsigned y = 0; y < Image.Height; ++y) {
        for (unsigned x = 0; x < Image.Width; ++x) {
            if (logical(c, x, y) != color) {
                continue;
            }
            if (k.count++ == 0) {
                k = {1, int(x), int(y), int(x), int(y)};
            }
            k.left = std::min(k.left, int(x));
            k.right = std::max(k.right, int(x));
            k.top = std::min(k.top, int(y));
            k.bottom = std::max(k.bottom, int(y));
        }
    }
    return k;
}

// The logical picture as text, one line a row.
std::string picture(const Canvas& c) {
    std::string out;
    for (unsigned y = 0; y < Image.Height; ++y) {
        for (unsigned x = 0; x < Image.Width; ++x) {
            out += epdtest::kInkChar[logical(c, x, y)];
        }
        out += '\n';
    }
    return out;
}

std::string drawn(const char* text, GuiOutlineFont* f = sans16(), uint16_t w = 200,
                  uint16_t h = 24) {
    Canvas c(w, h);
    Gui_Draw_Text(2, 1, text, f, BG_TRANSPARENT, EPD_BLACK);
    return c.ascii();
}

struct StringCase {
    const char* name;
    const char* text;
    Ink want;  // drawn at (2, 1) in DejaVu Sans 16
};

void PrintTo(const StringCase& c, std::ostream* os) {
    *os << c.name;
}

class OutlineString : public testing::TestWithParam<StringCase> {};

TEST_P(OutlineString, InksTheExpectedPixelsInTheExpectedBox) {
    const StringCase& s = GetParam();
    Canvas c(200, 24);
    const uint16_t advance = Gui_Draw_Text(2, 1, s.text, sans16(), BG_TRANSPARENT, EPD_RED);
    const Ink k = ink(c, EPD_RED);
    EXPECT_EQ(advance, Gui_Measure_Text(s.text, sans16()).Width);
    EXPECT_EQ(k.count, s.want.count);
    EXPECT_EQ(k.left, s.want.left);
    EXPECT_EQ(k.top, s.want.top);
    EXPECT_EQ(k.right, s.want.right);
    EXPECT_EQ(k.bottom, s.want.bottom);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, OutlineString,
    testing::Values(StringCase{"Ascii", "Hello, panel", {223, 3, 4, 88, 18}},
                    StringCase{"AccentedLatin", "Grüße Zoë", {215, 3, 4, 84, 15}},
                    StringCase{"Degree", "23 °C", {88, 3, 4, 44, 15}},
                    StringCase{"Euro", "€ 4,50", {124, 2, 4, 50, 17}},
                    StringCase{"Greek", "Αθήνα", {144, 2, 3, 52, 18}},
                    // Plane 15 is for private use: no font here has U+F0000, so it is the
                    // missing-glyph box, an outline 8 x 14.
                    StringCase{"NoFontHasIt", "\xf3\xb0\x80\x80", {40, 3, 5, 10, 18}}),
    [](const auto& info) { return std::string(info.param.name); });

// The box a line takes, from the font's metrics, against where its ink lands; and the advance
// Gui_Draw_Text returns against the measured width.
TEST_P(OutlineString, MeasuresTheBoxItDrawsIn) {
    const StringCase& s = GetParam();
    const GuiTextSize size = Gui_Measure_Text(s.text, sans16());
    EXPECT_EQ(size.Height, 19) << "DejaVu Sans 16: 15 above the baseline, 4 below";
    EXPECT_EQ(size.Baseline, 15);
    Canvas c(200, 24, ROTATE_0, EPD_YELLOW);
    EXPECT_EQ(Gui_Draw_Text(2, 1, s.text, sans16(), EPD_WHITE, EPD_BLACK), size.Width);
    const Ink black = ink(c, EPD_BLACK), white = ink(c, EPD_WHITE);
    EXPECT_EQ(black.count + white.count, size.Width * size.Height) << "the box, inked or not";
    EXPECT_EQ(white.left, 2);
    EXPECT_EQ(white.top, 1);
    EXPECT_LE(std::max(black.right, white.right), 2 + size.Width - 1);
    EXPECT_LE(std::max(black.bottom, white.bottom), 1 + size.Height - 1);
    EXPECT_GE(black.left, 2);
    EXPECT_GE(black.top, 1);
}

TEST(OutlineText, CallsChainOnTheAdvanceAndKernPairsWithin) {
    GuiOutlineFont* f = sans16();
    Canvas whole(200, 24);
    Gui_Draw_Text(2, 1, "HHH", f, BG_TRANSPARENT, EPD_BLACK);
    Canvas chained(200, 24);
    uint16_t x = 2;
    for (const char* part : {"H", "HH"}) {
        x = static_cast<uint16_t>(x + Gui_Draw_Text(x, 1, part, f, BG_TRANSPARENT, EPD_BLACK));
    }
    EXPECT_EQ(chained.ascii(), whole.ascii());
    EXPECT_LT(Gui_Measure_Text("AV", f).Width,
              Gui_Measure_Text("A", f).Width + Gui_Measure_Text("V", f).Width)
        << "DejaVu Sans kerns A and V";
    EXPECT_EQ(Gui_Measure_Text("", f).Width, 0);
}

TEST(OutlineText, ACharacterTheFontLacksComesFromTheNextFontThatHasIt) {
    // U+03E2 is in DejaVu Sans but not in DejaVu Sans Mono; both are 14 pixels to the em.
    const char* shei = "\xcf\xa2";
    Font mono = open_font("DejaVu Sans Mono", 14);
    Font sans = open_font("DejaVu Sans", 14);
    Canvas from_mono(40, 24);
    Gui_Draw_Text(1, 1, shei, mono.get(), BG_TRANSPARENT, EPD_BLACK);
    const Ink got = ink(from_mono, EPD_BLACK);
    Canvas from_sans(40, 24);
    Gui_Draw_Text(1, 1, shei, sans.get(), BG_TRANSPARENT, EPD_BLACK);
    const Ink want = ink(from_sans, EPD_BLACK);
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.right - got.left, want.right - want.left);
    EXPECT_EQ(got.bottom - got.top, want.bottom - want.top);
}

// Characters from two fonts in one line stay in the order written.
TEST(OutlineText, ALineFromTwoFontsKeepsItsOrder) {
    Font mono = open_font("DejaVu Sans Mono", 14);
    Canvas whole(80, 24);
    Gui_Draw_Text(1, 1,
                  "a\xcf\xa2"
                  "b",
                  mono.get(), BG_TRANSPARENT, EPD_BLACK);
    Canvas chained(80, 24);
    uint16_t x = 1;
    for (const char* part : {"a", "\xcf\xa2", "b"}) {
        x = static_cast<uint16_t>(x +
                                  Gui_Draw_Text(x, 1, part, mono.get(), BG_TRANSPARENT, EPD_BLACK));
    }
    EXPECT_EQ(whole.ascii(), chained.ascii());
}

TEST(OutlineText, OpensByNameByFileAndByGenericName) {
    Font by_name = open_font("DejaVu Sans", 16);
    const std::string file = Gui_Font_File(by_name.get());
    EXPECT_NE(file.find("DejaVuSans.ttf"), std::string::npos) << file;
    EXPECT_STREQ(Gui_Font_Family(by_name.get()), "DejaVu Sans");
    Font by_file = open_font(file.c_str(), 16);
    EXPECT_EQ(drawn("Zoë", by_file.get()), drawn("Zoë", by_name.get()));
    Font bold = open_font("DejaVu Serif:bold", 16);
    EXPECT_NE(std::string(Gui_Font_File(bold.get())).find("DejaVuSerif-Bold"), std::string::npos);
    Font generic = open_font("monospace", 16);
    EXPECT_STRNE(Gui_Font_File(generic.get()), "");
    EXPECT_GT(Gui_Font_Line_Spacing(by_name.get()), 0);
}

TEST(OutlineText, SmoothRenderingThresholdsToTheInk) {
    Font smooth = open_font("DejaVu Sans", 48, TEXT_SMOOTH);
    Canvas c(120, 60);
    Gui_Draw_Text(0, 0, "Ag", smooth.get(), EPD_WHITE, EPD_RED);
    const Ink red = ink(c, EPD_RED);
    EXPECT_GT(red.count, 300);
    EXPECT_EQ(red.count + ink(c, EPD_WHITE).count, 120 * 60) << "two inks, no grey";
}

struct OpenCase {
    const char* name;
    const char* font;
    uint16_t size;
    uint8_t render;
    const char* says;  // part of the error
};

void PrintTo(const OpenCase& c, std::ostream* os) {
    *os << c.name;
}

class OutlineOpen : public testing::TestWithParam<OpenCase> {};

TEST_P(OutlineOpen, FailsWithAReason) {
    const OpenCase& c = GetParam();
    EXPECT_EQ(Gui_Open_Font(c.font, c.size, c.render), nullptr);
    EXPECT_NE(std::string(Gui_Font_Error()).find(c.says), std::string::npos) << Gui_Font_Error();
}

INSTANTIATE_TEST_SUITE_P(
    Errors, OutlineOpen,
    testing::Values(
        OpenCase{"NameMatchingNothing", "No Such Typeface", 16, TEXT_CRISP, "No Such Typeface"},
        OpenCase{"MissingFile", "/nonexistent/font.ttf", 16, TEXT_CRISP, "/nonexistent/font.ttf"},
        OpenCase{"NotAFont", __FILE__, 16, TEXT_CRISP, "not a font"},
        OpenCase{"NoName", "", 16, TEXT_CRISP, "no font"},
        OpenCase{"SizeZero", "DejaVu Sans", 0, TEXT_CRISP, "size 0"},
        OpenCase{"SizeTooLarge", "DejaVu Sans", TEXT_MAX_SIZE + 1, TEXT_CRISP, "size"},
        OpenCase{"UnknownRender", "DejaVu Sans", 16, 7, "render"}),
    [](const auto& info) { return std::string(info.param.name); });

// A font that failed to open, used all the same: every call refuses it, with the reason.
TEST(OutlineText, ACallGivenNoFontDrawsNothingAndSaysWhy) {
    ASSERT_EQ(Gui_Open_Font("No Such Typeface", 16), nullptr);
    Canvas canvas(64, 32);
    const std::vector<uint8_t> blank = canvas.bytes;
    EXPECT_EQ(Gui_Draw_Text(2, 2, "text", nullptr, EPD_WHITE, EPD_RED), 0);
    EXPECT_EQ(Gui_Measure_Text("text", nullptr).Width, 0);
    const GuiTextBlock block = Gui_Lay_Out_Text("two\nlines", nullptr, 0);
    EXPECT_TRUE(block.Lines.empty());
    Gui_Draw_Text_Block(0, 0, block, nullptr, 0, 0, EPD_BLACK, EPD_RED);
    EXPECT_TRUE(Gui_Missing_Characters("x", nullptr).empty());
    EXPECT_EQ(Gui_Font_Line_Spacing(nullptr), 0);
    EXPECT_STREQ(Gui_Font_File(nullptr), "");
    EXPECT_EQ(canvas.bytes, blank);
    const std::string error = Gui_Font_Error();
    EXPECT_EQ(error.rfind("no font", 0), 0u) << error;
    EXPECT_NE(error.find("No Such Typeface"), std::string::npos) << error;
}

struct Utf8Case {
    const char* name;
    const char* bad;
    const char* same_as;
};

void PrintTo(const Utf8Case& c, std::ostream* os) {
    *os << c.name;
}

class OutlineUtf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(OutlineUtf8, EachBadSequenceIsOneReplacementCharacter) {
    EXPECT_EQ(drawn(GetParam().bad), drawn(GetParam().same_as));
}

#define FFFD "\xef\xbf\xbd"
INSTANTIATE_TEST_SUITE_P(
    Malformed, OutlineUtf8,
    testing::Values(Utf8Case{"StrayContinuation", "a\x80z", "a" FFFD "z"},
                    Utf8Case{"TwoStrayContinuations", "a\x80\xbfz", "a" FFFD FFFD "z"},
                    Utf8Case{"OverlongTwoBytes", "a\xc0\xafz", "a" FFFD "z"},
                    Utf8Case{"OverlongThreeBytes", "a\xe0\x80\xafz", "a" FFFD "z"},
                    Utf8Case{"OverlongFourBytes", "a\xf0\x80\x80\xafz", "a" FFFD "z"},
                    Utf8Case{"Surrogate", "a\xed\xa0\x80z", "a" FFFD "z"},
                    Utf8Case{"PastTheLastCodePoint", "a\xf4\x90\x80\x80z", "a" FFFD "z"},
                    Utf8Case{"NeverALead", "a\xff\xf5z", "a" FFFD FFFD "z"},
                    Utf8Case{"CutShortByAnAscii", "a\xe2\x82z", "a" FFFD "z"},
                    Utf8Case{"CutShortByALead", "a\xe2\xc3\xa9", "a" FFFD "\xc3\xa9"},
                    // What follows the NUL would be drawn if the decoder stepped over it.
                    Utf8Case{"CutShortByTheEnd", "a\xf0\x9f\x98\0zz", "a" FFFD},
                    Utf8Case{"Valid", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                             "a\u00e9\u20ac\U0001F600"}),
    [](const auto& info) { return std::string(info.param.name); });
#undef FFFD

struct TurnCase {
    const char* name;
    uint16_t rotate;
    uint8_t mirror;
};

void PrintTo(const TurnCase& c, std::ostream* os) {
    *os << c.name;
}

class OutlineTurn : public testing::TestWithParam<TurnCase> {};

// The logical picture is the same whichever way the image lies in the buffer; with a
// background, across an edge too.
TEST_P(OutlineTurn, DrawsTheSameLogicalPicture) {
    const auto draw = [](uint16_t rotate, uint8_t mirror) {
        const bool upright = rotate == ROTATE_0 || rotate == ROTATE_180;
        Canvas c(upright ? 150 : 70, upright ? 70 : 150, rotate);
        Gui_SetMirror(mirror);
        Gui_Draw_Text(3, 2, "Zoë 23 °C", sans16(), BG_TRANSPARENT, EPD_RED);
        Gui_Draw_Text(60, 14, "€ 4,50", sans16(), EPD_YELLOW, EPD_BLACK);
        Gui_Draw_Text(5, 25, "WÆ€", sans44(), BG_TRANSPARENT, EPD_BLACK);
        return picture(c);
    };
    EXPECT_EQ(draw(GetParam().rotate, GetParam().mirror), draw(ROTATE_0, MIRROR_OFF));
}

INSTANTIATE_TEST_SUITE_P(Ways, OutlineTurn,
                         testing::Values(TurnCase{"Rotate0", ROTATE_0, MIRROR_OFF},
                                         TurnCase{"Rotate90", ROTATE_90, MIRROR_OFF},
                                         TurnCase{"Rotate180", ROTATE_180, MIRROR_OFF},
                                         TurnCase{"Rotate270", ROTATE_270, MIRROR_OFF},
                                         TurnCase{"Rotate0MirrorX", ROTATE_0, MIRROR_X},
                                         TurnCase{"Rotate90MirrorY", ROTATE_90, MIRROR_Y},
                                         TurnCase{"Rotate270MirrorXY", ROTATE_270, MIRROR_XY}),
                         [](const auto& info) { return std::string(info.param.name); });

// Text across each edge of a small image draws what the same text shows through a window of
// that size on a large one. Positions past the left and top edges are wrapped values, as in
// all drawing.
TEST_P(OutlineTurn, ClipsAtEveryEdgeAsAWindowWould) {
    constexpr int kW = 50, kH = 16, kMargin = 60;
    const bool upright = GetParam().rotate == ROTATE_0 || GetParam().rotate == ROTATE_180;
    const int xs[] = {-40, -5, 0, 20, 45, 49, 50, 51};
    const int ys[] = {-14, -3, 0, 6, 12, 15, 16};
    for (GuiOutlineFont* f : {sans16(), sans44()}) {
        for (int x : xs) {
            for (int y : ys) {
                Canvas big(kW + 2 * kMargin, kH + 2 * kMargin);
                Gui_Draw_Text(uint16_t(kMargin + x), uint16_t(kMargin + y), "Zoë €", f, EPD_YELLOW,
                              EPD_BLACK);
                std::string window;
                for (int v = kMargin; v < kMargin + kH; ++v) {
                    for (int u = kMargin; u < kMargin + kW; ++u) {
                        window += epdtest::kInkChar[big.raw(u, v)];
                    }
                    window += '\n';
                }
                Canvas small(upright ? kW : kH, upright ? kH : kW, GetParam().rotate);
                Gui_SetMirror(GetParam().mirror);
                Gui_Draw_Text(uint16_t(x), uint16_t(y), "Zoë €", f, EPD_YELLOW, EPD_BLACK);
                ASSERT_EQ(picture(small), window) << "at " << x << "," << y;
            }
        }
    }
}

}  // namespace
