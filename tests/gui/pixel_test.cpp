// The frame buffer: set-up, pixel packing, the rotation and mirror mapping, clipping, and the
// whole-buffer operations.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "canvas.h"
#include "epd_gui.h"

namespace {

struct RawPixel {
    unsigned x = 0;
    unsigned y = 0;
    int color = EPD_WHITE;
};

// Expects exactly the listed raw pixels to differ from `background`, with their colours.
void expect_only(const Canvas& c, std::vector<RawPixel> pixels, int background = EPD_WHITE) {
    for (unsigned y = 0; y < c.height; ++y) {
        for (unsigned x = 0; x < c.width; ++x) {
            int want = background;
            for (const RawPixel& p : pixels) {
                if (p.x == x && p.y == y) {
                    want = p.color;
                }
            }
            EXPECT_EQ(c.raw(x, y), want) << "raw pixel (" << x << ", " << y << ")";
        }
    }
}

TEST(ImageInit, SetsUpEveryFieldAndLeavesTheBufferAlone) {
    struct Case {
        const char* name;
        uint16_t width, height, rotate;
        uint16_t logical_width, logical_height, row_bytes;
    };
    const Case cases[] = {
        {"panel upright", 168, 384, 0, 168, 384, 42},
        {"panel landscape", 168, 384, 270, 384, 168, 42},
        {"upside down", 168, 384, 180, 168, 384, 42},
        {"quarter turn", 168, 384, 90, 384, 168, 42},
        {"width not a multiple of 4", 170, 2, 0, 170, 2, 43},
        {"invalid rotation swaps like 90", 12, 5, 45, 5, 12, 3},
        {"empty", 0, 0, 0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> buffer(buffer_bytes(k.width, k.height) + 1, 0xA7);
        Gui_SetMirror(MIRROR_XY);
        Image_Init(buffer.data(), k.width, k.height, k.rotate, EPD_YELLOW);
        EXPECT_EQ(Image.Data, buffer.data());
        EXPECT_EQ(Image.Width, k.logical_width);
        EXPECT_EQ(Image.Height, k.logical_height);
        EXPECT_EQ(Image.BufWidth, k.width);
        EXPECT_EQ(Image.BufHeight, k.height);
        EXPECT_EQ(Image.Color, EPD_YELLOW);
        EXPECT_EQ(Image.Rotate, k.rotate);
        EXPECT_EQ(Image.Mirror, MIRROR_OFF);
        EXPECT_EQ(Image.RowBytes, k.row_bytes);
        EXPECT_EQ(Image.Rows, k.height);
        EXPECT_EQ(buffer, std::vector<uint8_t>(buffer.size(), 0xA7));
    }
}

TEST(SetPixel, PacksEachColourAtEachPositionOfAByte) {
    struct Case {
        const char* name;
        uint16_t color;
        unsigned position;  // pixel within the byte, 0 = leftmost
        uint8_t background_byte;
        uint8_t expected;
    };
    const Case cases[] = {
        {"black, bits 7-6", EPD_BLACK, 0, 0x55, 0x15},
        {"black, bits 5-4", EPD_BLACK, 1, 0x55, 0x45},
        {"black, bits 3-2", EPD_BLACK, 2, 0x55, 0x51},
        {"black, bits 1-0", EPD_BLACK, 3, 0x55, 0x54},
        {"white, bits 7-6", EPD_WHITE, 0, 0x00, 0x40},
        {"white, bits 5-4", EPD_WHITE, 1, 0x00, 0x10},
        {"white, bits 3-2", EPD_WHITE, 2, 0x00, 0x04},
        {"white, bits 1-0", EPD_WHITE, 3, 0x00, 0x01},
        {"yellow, bits 7-6", EPD_YELLOW, 0, 0x55, 0x95},
        {"yellow, bits 5-4", EPD_YELLOW, 1, 0x55, 0x65},
        {"yellow, bits 3-2", EPD_YELLOW, 2, 0x55, 0x59},
        {"yellow, bits 1-0", EPD_YELLOW, 3, 0x55, 0x56},
        {"red, bits 7-6", EPD_RED, 0, 0x55, 0xD5},
        {"red, bits 5-4", EPD_RED, 1, 0x55, 0x75},
        {"red, bits 3-2", EPD_RED, 2, 0x55, 0x5D},
        {"red, bits 1-0", EPD_RED, 3, 0x55, 0x57},
        {"colour 7 writes its low two bits", 7, 1, 0x55, 0x75},
        {"colour 6 over red", 6, 2, 0xFF, 0xFB},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // 12 x 3: the pixel goes into the middle byte of the middle row, so a wrong index or
        // shift shows in a neighbour.
        Canvas c(12, 3);
        std::memset(c.bytes.data(), k.background_byte, c.bytes.size());
        Gui_SetPixel(static_cast<uint16_t>(4 + k.position), 1, k.color);
        std::vector<uint8_t> want(c.bytes.size(), k.background_byte);
        want[3 + 1] = k.expected;
        EXPECT_EQ(c.bytes, want);
    }
}

// A mark of three colours at logical (0, 0), (1, 0) and (0, 1), drawn on a 6 x 4 buffer in every
// rotation and mirror state. Sixteen settings, eight distinct pictures.
TEST(SetPixel, RotatesThenMirrorsAnAsymmetricMark) {
    struct Case {
        uint16_t rotate;
        uint8_t mirror;
        RawPixel red, black, yellow;  // where logical (0, 0), (1, 0), (0, 1) land
    };
    const Case cases[] = {
        {0, MIRROR_OFF, {0, 0}, {1, 0}, {0, 1}},   {0, MIRROR_X, {5, 0}, {4, 0}, {5, 1}},
        {0, MIRROR_Y, {0, 3}, {1, 3}, {0, 2}},     {0, MIRROR_XY, {5, 3}, {4, 3}, {5, 2}},
        {90, MIRROR_OFF, {5, 0}, {5, 1}, {4, 0}},  {90, MIRROR_X, {0, 0}, {0, 1}, {1, 0}},
        {90, MIRROR_Y, {5, 3}, {5, 2}, {4, 3}},    {90, MIRROR_XY, {0, 3}, {0, 2}, {1, 3}},
        {180, MIRROR_OFF, {5, 3}, {4, 3}, {5, 2}}, {180, MIRROR_X, {0, 3}, {1, 3}, {0, 2}},
        {180, MIRROR_Y, {5, 0}, {4, 0}, {5, 1}},   {180, MIRROR_XY, {0, 0}, {1, 0}, {0, 1}},
        {270, MIRROR_OFF, {0, 3}, {0, 2}, {1, 3}}, {270, MIRROR_X, {5, 3}, {5, 2}, {4, 3}},
        {270, MIRROR_Y, {0, 0}, {0, 1}, {1, 0}},   {270, MIRROR_XY, {5, 0}, {5, 1}, {4, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "rotate " << k.rotate << ", mirror " << int{k.mirror});
        Canvas c(6, 4, k.rotate);
        Gui_SetMirror(k.mirror);
        Gui_SetPixel(0, 0, EPD_RED);
        Gui_SetPixel(1, 0, EPD_BLACK);
        Gui_SetPixel(0, 1, EPD_YELLOW);
        expect_only(c, {{k.red.x, k.red.y, EPD_RED},
                        {k.black.x, k.black.y, EPD_BLACK},
                        {k.yellow.x, k.yellow.y, EPD_YELLOW}});
    }
}

// One pixel at the edges of a 6 x 4 buffer, whose rows end in two padding pixels that nothing
// may write.
TEST(SetPixel, ClipsAtEveryEdge) {
    struct Case {
        const char* name;
        uint16_t rotate;
        uint16_t x, y;
        bool drawn;
        RawPixel at;
    };
    const Case cases[] = {
        {"upright: first pixel", 0, 0, 0, true, {0, 0}},
        {"upright: last pixel", 0, 5, 3, true, {5, 3}},
        {"upright: x == Width passes the logical test, not the buffer's", 0, 6, 0, false, {}},
        {"upright: y == Height", 0, 0, 4, false, {}},
        {"upright: x beyond Width", 0, 7, 1, false, {}},
        {"upright: wrapped x -1", 0, 65535, 1, false, {}},
        {"upright: wrapped y -1", 0, 1, 65535, false, {}},
        {"quarter turn: origin", 90, 0, 0, true, {5, 0}},
        {"quarter turn: far corner", 90, 3, 5, true, {0, 3}},
        {"quarter turn: x == Width", 90, 4, 0, false, {}},
        {"quarter turn: y == Height wraps raw x", 90, 0, 6, false, {}},
        {"quarter turn: wrapped x -1", 90, 65535, 0, false, {}},
        {"upside down: origin", 180, 0, 0, true, {5, 3}},
        {"upside down: x == Width wraps raw x", 180, 6, 0, false, {}},
        {"upside down: y == Height wraps raw y", 180, 0, 4, false, {}},
        {"landscape: origin", 270, 0, 0, true, {0, 3}},
        {"landscape: far corner", 270, 3, 5, true, {5, 0}},
        {"landscape: x == Width wraps raw y", 270, 4, 0, false, {}},
        {"landscape: y == Height would be padding", 270, 0, 6, false, {}},
        {"landscape: wrapped y -1", 270, 0, 65535, false, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Canvas c(6, 4, k.rotate);
        const std::vector<uint8_t> before = c.bytes;
        Gui_SetPixel(k.x, k.y, EPD_RED);
        if (k.drawn) {
            expect_only(c, {{k.at.x, k.at.y, EPD_RED}});
        } else {
            EXPECT_EQ(c.bytes, before);
        }
    }
}

TEST(SetPixel, PanelLandscapeCorners) {
    Canvas c(168, 384, ROTATE_270);
    Gui_SetPixel(0, 0, EPD_BLACK);
    EXPECT_EQ(c.bytes[383 * 42], 0x15);
    Gui_SetPixel(383, 167, EPD_RED);
    EXPECT_EQ(c.bytes[41], 0x57);
    expect_only(c, {{0, 383, EPD_BLACK}, {167, 0, EPD_RED}});
}

TEST(SetPixel, SettingsThatDrawNothing) {
    {
        SCOPED_TRACE("before Image_Init");
        const GuiImage saved = Image;
        Image = GuiImage{};
        Gui_SetPixel(0, 0, EPD_RED);
        Gui_ClearWindows(0, 0, 65535, 65535, EPD_RED);
        Gui_Draw_Circle(0, 0, 100, EPD_RED, DRAW_FULL, 3);
        Gui_Clear(EPD_RED);
        Image = saved;
    }
    {
        SCOPED_TRACE("invalid rotation");
        Canvas c(8, 8, 45);
        Gui_ClearWindows(0, 0, 65535, 65535, EPD_RED);
        Gui_Draw_Point(4, 4, EPD_RED, 100, DOT_CENTERED);
        expect_only(c, {});
    }
    {
        SCOPED_TRACE("invalid mirror mode");
        Canvas c(8, 8);
        Image.Mirror = 4;
        Gui_ClearWindows(0, 0, 65535, 65535, EPD_RED);
        Gui_Draw_Line(0, 0, 8, 8, EPD_RED, 3, LINE_SOLID);
        expect_only(c, {});
    }
}

TEST(Settings, RotateAndMirrorTakeOnlyValidValues) {
    Canvas c(168, 384, ROTATE_270);
    Gui_SetRotate(45);
    EXPECT_EQ(Image.Rotate, 270);
    Gui_SetRotate(90);
    EXPECT_EQ(Image.Rotate, 90);
    EXPECT_EQ(Image.Width, 384);
    EXPECT_EQ(Image.Height, 168);
    Gui_SetMirror(MIRROR_Y);
    Gui_SetMirror(4);
    EXPECT_EQ(Image.Mirror, MIRROR_Y);
    Gui_SetMirror(255);
    EXPECT_EQ(Image.Mirror, MIRROR_Y);
}

TEST(Settings, NewRotationKeepsWidthAndHeightAndStillClips) {
    // Set up 6 x 4 upright, then turned: Width stays 6 and Height 4, but a logical x now lands
    // on raw y (4 rows) and a logical y on raw x.
    Canvas c(6, 4);
    Gui_SetRotate(ROTATE_90);
    Gui_SetPixel(3, 3, EPD_RED);     // raw (2, 3)
    Gui_SetPixel(5, 0, EPD_YELLOW);  // raw y 5: outside
    Gui_ClearWindows(4, 0, 7, 5, EPD_BLACK);
    expect_only(c, {{2, 3, EPD_RED}});
}

TEST(Clear, FillsEveryByteWhateverTheRotation) {
    const struct {
        uint16_t color;
        uint8_t byte;
    } cases[] = {{EPD_BLACK, 0x00}, {EPD_WHITE, 0x55}, {EPD_YELLOW, 0xAA}, {EPD_RED, 0xFF}};
    for (const auto& k : cases) {
        Canvas c(10, 3, ROTATE_90, EPD_BLACK);
        Gui_SetMirror(MIRROR_XY);
        Gui_Clear(k.color);
        EXPECT_EQ(c.bytes, std::vector<uint8_t>(9, k.byte)) << "colour " << k.color;
    }
}

TEST(ClearWindows, FillsLogicalWindowEndExclusive) {
    Canvas c(8, 6, ROTATE_270);  // logical 6 x 8
    Gui_ClearWindows(1, 2, 3, 5, EPD_RED);
    // Logical x 1-2, y 2-4 become raw x = y (2-4), raw y = 5 - x (3-4).
    std::vector<RawPixel> want;
    for (unsigned y = 3; y <= 4; ++y) {
        for (unsigned x = 2; x <= 4; ++x) {
            want.push_back({x, y, EPD_RED});
        }
    }
    expect_only(c, want);

    const std::vector<uint8_t> before = c.bytes;
    Gui_ClearWindows(10, 10, 10, 20, EPD_BLACK);
    Gui_ClearWindows(3, 3, 1, 5, EPD_BLACK);
    EXPECT_EQ(c.bytes, before);
}

// The largest window, in every rotation and mirror state, fills every pixel of the buffer and
// none of the padding at the end of its rows.
TEST(ClearWindows, LargestWindowFillsTheImageOnly) {
    for (uint16_t rotate : {0, 90, 180, 270}) {
        for (uint8_t mirror = MIRROR_OFF; mirror <= MIRROR_XY; ++mirror) {
            SCOPED_TRACE(testing::Message() << "rotate " << rotate << ", mirror " << int{mirror});
            Canvas c(6, 5, rotate);
            Gui_SetMirror(mirror);
            Gui_ClearWindows(0, 0, 65535, 65535, EPD_RED);
            for (unsigned y = 0; y < 5; ++y) {
                EXPECT_EQ(c.bytes[2 * y], 0xFF);
                EXPECT_EQ(c.bytes[2 * y + 1], 0xF5) << "row " << y;
            }
        }
    }
}

TEST(DrawBitMap, CopiesTheWholeBufferUnchanged) {
    std::vector<uint8_t> source(3 * 4);
    for (size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<uint8_t>(i * 37 + 5);
    }
    Canvas c(10, 4, ROTATE_180);
    Gui_SetMirror(MIRROR_X);
    Gui_DrawBitMap(source.data());
    EXPECT_EQ(c.bytes, source);
}

TEST(SelectImage, SwitchesBufferOnly) {
    Canvas second(8, 2);
    Canvas first(8, 2, ROTATE_180);  // Image is set up on this one
    Gui_SetMirror(MIRROR_X);
    const auto fields = [] {
        return std::tuple(Image.Width, Image.Height, Image.BufWidth, Image.BufHeight, Image.Color,
                          Image.Rotate, Image.Mirror, Image.RowBytes, Image.Rows);
    };
    const auto before = fields();
    second.select();
    EXPECT_EQ(Image.Data, second.bytes.data());
    EXPECT_EQ(fields(), before);
    Gui_SetPixel(0, 0, EPD_RED);  // turned to raw (7, 1), then mirrored to (0, 1)
    expect_only(second, {{0, 1, EPD_RED}});
    expect_only(first, {});
}

}  // namespace
