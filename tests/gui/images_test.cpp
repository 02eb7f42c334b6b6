// Images of one's own: two drawn from two threads at once come out exactly as the same drawings
// made one after the other, and none of it reaches Image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "epd_gui.h"
#include "epd_text.h"
#include "fonts.h"
#include "outline_font.h"

namespace {

using epdtest::Font;
using epdtest::open_font;

// The panel's buffer: 168 x 384 raw pixels.
constexpr uint16_t kRawWidth = 168;
constexpr uint16_t kRawHeight = 384;
constexpr size_t kBytes = size_t{kRawWidth / 4} * kRawHeight;

// What a drawing may use besides its image: an outline font of the thread's own, and one that
// every thread shares.
struct Fonts {
    GuiOutlineFont* own;
    GuiOutlineFont* shared;
};

using Drawing = std::function<void(const GuiImage&, const Fonts&)>;

// Every kind of drawing call, in an order where later ones overlap earlier ones, so that a
// stroke landing in the wrong buffer or a glyph turned the wrong way shows.
std::vector<Drawing> drawings() {
    static const uint8_t stripes[kBytes] = {0x1B};  // one byte of all four inks, then black
    return {
        [](const GuiImage& im, const Fonts&) { Gui_Clear(im, EPD_WHITE); },
        [](const GuiImage& im, const Fonts&) { Gui_DrawBitMap(im, stripes); },
        [](const GuiImage& im, const Fonts&) { Gui_Clear(im, EPD_WHITE); },
        [](const GuiImage& im, const Fonts&) { Gui_SetPixel(im, 3, 4, EPD_RED); },
        [](const GuiImage& im, const Fonts&) { Gui_ClearWindows(im, 10, 5, 60, 40, EPD_YELLOW); },
        [](const GuiImage& im, const Fonts&) {
            Gui_Draw_Point(im, 20, 20, EPD_BLACK, 4, DOT_CENTERED);
        },
        [](const GuiImage& im, const Fonts&) {
            Gui_Draw_Point(im, 30, 20, EPD_RED, 3, DOT_CORNER);
        },
        [](const GuiImage& im, const Fonts&) {
            Gui_Draw_Line(im, 0, 0, 150, 90, EPD_RED, 2, LINE_SOLID);
        },
        [](const GuiImage& im, const Fonts&) {
            Gui_Draw_Line(im, 5, 100, 200, 100, EPD_BLACK, 1, LINE_DOTTED);
        },
        [](const GuiImage& im, const Fonts&) {
            Gui_Draw_Rectangle(im, 40, 30, 120, 80, EPD_BLACK, DRAW_EMPTY, 3);
        },
        [](const GuiImage& im, const Fonts&) {
            Gui_Draw_Rectangle(im, 50, 40, 110, 70, EPD_RED, DRAW_FULL, 1);
        },
        [](const GuiImage& im, const Fonts&) {
            Gui_Draw_Circle(im, 80, 60, 30, EPD_YELLOW, DRAW_EMPTY, 2);
        },
        [](const GuiImage& im, const Fonts&) {
            Gui_Draw_Circle(im, 90, 70, 18, EPD_BLACK, DRAW_FULL, 1);
        },
        [](const GuiImage& im, const Fonts&) {
            Gui_Draw_Char(im, 60, 50, 'Q', &Font24, EPD_WHITE, EPD_RED);
        },
        [](const GuiImage& im, const Fonts&) {
            Gui_Draw_Str(im, 0, 110, "Two frames, two threads", &Font16, BG_TRANSPARENT, EPD_BLACK);
        },
        [](const GuiImage& im, const Fonts&) {
            Gui_Draw_Num(im, 250, 10, -90210, &Font20, EPD_YELLOW, EPD_BLACK);
        },
        [](const GuiImage& im, const Fonts&) {
            const GuiTime t{2026, 12, 21, 9, 5, 30};
            Gui_draw_time(im, 230, 140, &t, &Font12, EPD_WHITE, EPD_RED);
        },
        [](const GuiImage& im, const Fonts& f) {
            Gui_Draw_Text(im, 150, 30, "Grüße, مرحبا", f.own, EPD_WHITE, EPD_BLACK);
        },
        [](const GuiImage& im, const Fonts& f) {
            const GuiTextBlock block =
                Gui_Lay_Out_Text("a block of text laid out and wrapped", f.own, 120);
            Gui_Draw_Text_Block(im, 200, 60, block, f.own, 150, TEXT_ALIGN_CENTER, BG_TRANSPARENT,
                                EPD_RED);
        },
        [](const GuiImage& im, const Fonts& f) {
            Gui_Draw_Text(im, 10, 130, "shared font", f.shared, BG_TRANSPARENT, EPD_RED);
        },
    };
}

struct Frame {
    uint16_t rotate;
    uint8_t mirror;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kBytes, 0);
    GuiImage image{};

    Frame(uint16_t rotate, uint8_t mirror) : rotate(rotate), mirror(mirror) {
        Image_Init(image, bytes.data(), kRawWidth, kRawHeight, rotate, EPD_WHITE);
        Gui_SetMirror(image, mirror);
    }

    // The whole table a few times over, so that two threads overlap for long.
    void draw(const Fonts& fonts) {
        for (int round = 0; round < 5; ++round) {
            for (const Drawing& d : drawings()) {
                d(image, fonts);
            }
        }
    }
};

// Two ways of lying (the panel's landscape and its mirror image turned the other way), so that
// the threads also want the same fonts turned differently at the same time.
constexpr struct {
    uint16_t rotate;
    uint8_t mirror;
} kWays[2] = {{ROTATE_270, MIRROR_OFF}, {ROTATE_90, MIRROR_X}};

TEST(Images, TwoDrawnFromTwoThreadsAtOnceComeOutAsDrawnOneAfterTheOther) {
    const Font shared = open_font("DejaVu Sans", 18);
    std::vector<uint8_t> expected[2];
    for (int i = 0; i < 2; ++i) {
        const Font own = open_font("DejaVu Serif", 17);
        Frame f(kWays[i].rotate, kWays[i].mirror);
        f.draw({own.get(), shared.get()});
        expected[i] = f.bytes;
    }
    ASSERT_NE(expected[0], expected[1]) << "the two ways of lying should give two pictures";

    // Nothing of this goes through Image: it stays as it was.
    uint8_t global[kBytes] = {};
    Image_Init(global, kRawWidth, kRawHeight, ROTATE_0, EPD_WHITE);
    Gui_Clear(EPD_WHITE);

    Frame frames[2] = {{kWays[0].rotate, kWays[0].mirror}, {kWays[1].rotate, kWays[1].mirror}};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            // Each thread opens its own font, as each Frame's owner would.
            const Font own = open_font("DejaVu Serif", 17);
            frames[i].draw({own.get(), shared.get()});
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(frames[i].bytes == expected[i]) << "frame " << i << " differs";
    }
    EXPECT_EQ(Image.Data, global);
    EXPECT_EQ(Image.Rotate, ROTATE_0);
    EXPECT_TRUE(std::all_of(global, global + kBytes, [](uint8_t b) { return b == 0x55; }))
        << "a drawing on an image of its own reached Image";
}

}  // namespace
