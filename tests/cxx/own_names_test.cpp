// A program's own names beside the header: the C layer beneath it leaves the global namespace
// to the program, before the header and after it.
struct Image {
    int width;
};
struct GuiImage {};
struct GuiFont {};
static const int Font16 = 16;

#include "epaper29.hpp"

#include <gtest/gtest.h>

struct Font24 {
    const char* name;
};
static const int EPD_WIDTH = 3;
static const int BG_TRANSPARENT = 4;
void Gui_Clear(int) {}

namespace {

TEST(Header, LeavesTheProgramsOwnNamesAlone) {
    const Image image{Font16};
    const Font24 font{"mine"};
    Gui_Clear(EPD_WIDTH + BG_TRANSPARENT);
    epaper29::Frame frame;
    frame.text(0, 0, font.name, epaper29::Font24, epaper29::Colour::Black);
    EXPECT_EQ(image.width, 16);
    EXPECT_EQ(frame.at(0, 0), epaper29::Colour::White) << "the corner of 'm' is paper";
}

}  // namespace
