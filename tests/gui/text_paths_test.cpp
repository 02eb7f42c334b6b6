// The byte-wise text path against the plain one that sets each pixel through the full mapping:
// every font, rotation and mirror, cells at and across every edge, with and without a
// background. The glyphs come from the font tables as they are, so this holds for any glyphs.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "canvas.h"
#include "epd_gui.h"
#include "epd_gui_detail.h"
#include "font_cases.h"
#include "fonts.h"

namespace {

// Positions along one logical axis of `extent` pixels for a cell `cell` long: inside, across
// the near and far edges, exactly on the edge, past it and wrapped from "negative" values.
std::vector<uint16_t> positions(uint16_t extent, uint16_t cell) {
    std::vector<uint16_t> at = {0, 1, 2, 3, 5};
    for (int d : {-int{cell}, -int{cell} + 1, -3, -2, -1, 0, 1}) {
        at.push_back(static_cast<uint16_t>(extent + d));
    }
    for (int d : {1, 2, int{cell} - 1}) {
        at.push_back(static_cast<uint16_t>(65536 - d));
    }
    return at;
}

// A buffer pattern in which every pixel's colour differs from its neighbours', so that a pixel
// written where it should not be shows.
void pattern(std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 37 + 0x1B);
    }
}

class TextPaths : public testing::TestWithParam<FontCase> {};

TEST_P(TextPaths, ByteWiseDrawsWhatPixelByPixelDraws) {
    const GuiFont* f = GetParam().font;
    // Odd sides, so that rows end inside a byte and rotations make both sides the raw width.
    constexpr uint16_t kW = 45, kH = 31;
    std::vector<uint8_t> fast(buffer_bytes(kW, kH)), slow(fast.size());
    for (uint16_t rotate : {ROTATE_0, ROTATE_90, ROTATE_180, ROTATE_270}) {
        for (uint8_t mirror : {MIRROR_OFF, MIRROR_X, MIRROR_Y, MIRROR_XY}) {
            Image_Init(fast.data(), kW, kH, rotate, EPD_WHITE);
            Gui_SetMirror(mirror);
            for (uint16_t x : positions(Image.Width, f->Width)) {
                for (uint16_t y : positions(Image.Height, f->Height)) {
                    for (uint16_t bg : {BG_TRANSPARENT, uint16_t{EPD_YELLOW}}) {
                        pattern(fast);
                        pattern(slow);
                        Gui_SelectImage(fast.data());
                        Gui_Draw_Char(x, y, 'W', f, bg, EPD_RED);
                        Gui_Draw_Char(x, y, 'g', f, bg, EPD_BLACK);
                        Gui_SelectImage(slow.data());
                        gui_detail::draw_char_per_pixel(Image, x, y, 'W', f, bg, EPD_RED);
                        gui_detail::draw_char_per_pixel(Image, x, y, 'g', f, bg, EPD_BLACK);
                        ASSERT_EQ(fast, slow) << "rotate " << rotate << ", mirror " << int{mirror}
                                              << ", at " << x << "," << y << ", background " << bg;
                    }
                }
            }
        }
    }
}

// Only an image 65,535 wide has cells that wrap past 65,535 onto its first columns.
TEST_P(TextPaths, CellsWrappingPastTheCoordinateRangeMatchToo) {
    const GuiFont* f = GetParam().font;
    std::vector<uint8_t> fast(buffer_bytes(65535, 1)), slow(fast.size());
    for (uint16_t rotate : {ROTATE_0, ROTATE_180}) {
        for (uint16_t x : {uint16_t{65535}, uint16_t{65534}, uint16_t(65536 - f->Width)}) {
            Image_Init(fast.data(), 65535, 1, rotate, EPD_WHITE);
            pattern(fast);
            pattern(slow);
            Gui_Draw_Char(x, 0, 'M', f, EPD_WHITE, EPD_BLACK);
            Gui_SelectImage(slow.data());
            gui_detail::draw_char_per_pixel(Image, x, 0, 'M', f, EPD_WHITE, EPD_BLACK);
            ASSERT_EQ(fast, slow) << "rotate " << rotate << ", at " << x;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fonts, TextPaths, testing::ValuesIn(kFonts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
