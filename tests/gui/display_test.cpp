// A frame drawn by the library, shown on the simulated panel: the panel must receive and show
// exactly the buffer, with the landscape drawing where the turn puts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "2in9_epd.h"
#include "epd_gui.h"
#include "epd_sim.h"

namespace {

// The colour of panel pixel (x, y) of a packed frame.
int panel_pixel(const uint8_t* frame, unsigned x, unsigned y) {
    return (frame[x / 4 + y * EPD_ROW_BYTES] >> (6 - 2 * (x % 4))) & 3;
}

TEST(Display, PanelShowsTheLandscapeDrawing) {
    epdsim::Config config;
    config.trace = true;
    config.picture_dir = "";
    epdsim::reset(config);
    ASSERT_TRUE(EPD_GPIO_Init());
    ASSERT_TRUE(EPD_HW_Init());

    static uint8_t image[EPD_FRAME_BYTES];
    Image_Init(image, EPD_WIDTH, EPD_HEIGHT, ROTATE_270, EPD_WHITE);
    Gui_Clear(EPD_WHITE);
    Gui_Draw_Rectangle(1, 1, 384, 168, EPD_BLACK, DRAW_EMPTY, 1);
    Gui_Draw_Circle(60, 80, 40, EPD_RED, DRAW_FULL, 1);
    Gui_Draw_Line(120, 20, 360, 150, EPD_YELLOW, 2, LINE_DOTTED);
    Gui_Draw_Point(11, 11, EPD_RED, 3, DOT_CORNER);  // logical x 10-12, y 10-12
    epdsim::clear_events();

    ASSERT_TRUE(GUI_display(image));

    const auto& shown = epdsim::panel().shown();
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(), image)) << "the panel shows another frame";
    // The frame went out as data right after the start-frame command, byte for byte.
    const std::vector<epdsim::PanelByte> wire = epdsim::panel_bytes();
    const auto start = std::find(wire.begin(), wire.end(), epdsim::PanelByte{false, 0x10});
    ASSERT_GE(wire.end() - start, 1 + std::ptrdiff_t{EPD_FRAME_BYTES});
    for (unsigned i = 0; i < EPD_FRAME_BYTES; ++i) {
        ASSERT_EQ(start[1 + i], (epdsim::PanelByte{true, image[i]})) << "frame byte " << i;
    }
    EXPECT_EQ(epdsim::panel().refreshes(), 1);
    EXPECT_TRUE(epdsim::breach_log().empty());

    // Turned 270 degrees: logical (x, y) is panel pixel (y, 383 - x). The landscape's top-left
    // corner is the panel's bottom-left one; the border runs round the whole panel.
    const uint8_t* panel = shown.data();
    EXPECT_EQ(panel_pixel(panel, 0, 383), EPD_BLACK);
    EXPECT_EQ(panel_pixel(panel, 167, 0), EPD_BLACK);
    EXPECT_EQ(panel_pixel(panel, 1, 382), EPD_WHITE);
    for (unsigned y = 10; y <= 12; ++y) {
        for (unsigned x = 10; x <= 12; ++x) {
            EXPECT_EQ(panel_pixel(panel, y, 383 - x), EPD_RED)
                << "logical (" << x << ", " << y << ")";
        }
    }
    // The filled circle's centre pixel, logical (59, 79).
    EXPECT_EQ(panel_pixel(panel, 79, 383 - 59), EPD_RED);
}

}  // namespace
