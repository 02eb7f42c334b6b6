// Frames: each draws on its own bytes, with its own rotation and mirroring, whatever was drawn
// elsewhere in between.
#include "epaper29.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using epaper29::Colour;
using epaper29::Frame;
using epaper29::Mirror;
using epaper29::Rotation;

struct RotationCase {
    const char* name;
    Rotation rotation;
    std::uint16_t width;
    std::uint16_t height;
};

void PrintTo(const RotationCase& c, std::ostream* os) {
    *os << c.name;
}

class FrameRotation : public testing::TestWithParam<RotationCase> {};

TEST_P(FrameRotation, HasTheLogicalSizeOfItsRotation) {
    const Frame frame(GetParam().rotation);
    EXPECT_EQ(frame.width(), GetParam().width);
    EXPECT_EQ(frame.height(), GetParam().height);
}

INSTANTIATE_TEST_SUITE_P(
    Rotations, FrameRotation,
    testing::Values(RotationCase{"Portrait", Rotation::Portrait, 168, 384},
                    RotationCase{"LandscapeFlipped", Rotation::LandscapeFlipped, 384, 168},
                    RotationCase{"PortraitFlipped", Rotation::PortraitFlipped, 168, 384},
                    RotationCase{"Landscape", Rotation::Landscape, 384, 168}),
    [](const testing::TestParamInfo<RotationCase>& info) { return std::string(info.param.name); });

// The drawing that frame A receives, in steps, so another frame can draw between them.
void draw_step(Frame& frame, int step) {
    switch (step) {
        case 0:
            frame.text(4, 4, "Frame A", Font16, Colour::Red);
            break;
        case 1:
            frame.rectangle(10, 30, 120, 90, Colour::Black, true);
            break;
        case 2:
            frame.circle(60, 140, 30, Colour::Yellow, false, 2);
            break;
        default:
            frame.line(0, 0, 167, 383, Colour::Black, 1, true);
            break;
    }
}

TEST(Frame, DrawsOnlyOnItselfWhenFramesTakeTurns) {
    Frame alone(Rotation::Landscape);
    for (int step = 0; step < 4; ++step) {
        draw_step(alone, step);
    }

    Frame a(Rotation::Landscape);
    Frame b(Rotation::Portrait, Colour::Red);
    for (int step = 0; step < 4; ++step) {
        draw_step(a, step);
        b.text(0, 0, "B", Font24, Colour::Black);
        b.fill(20, 20, 100, 300, Colour::Yellow);
    }

    EXPECT_TRUE(a.bytes().size() == alone.bytes().size() &&
                std::equal(a.bytes().begin(), a.bytes().end(), alone.bytes().begin()))
        << "frame A differs from the same drawing done without frame B in between";
}

// Raw panel pixel (x, y) of a frame: 168 across, four to a byte, the leftmost in bits 7-6.
int raw_pixel(const Frame& frame, int x, int y) {
    const std::uint8_t byte = frame.bytes()[static_cast<std::size_t>(y) * 42 + x / 4];
    return (byte >> (6 - 2 * (x % 4))) & 3;
}

TEST(Frame, PixelsLandWhereTheirRotationAndMirrorPutThem) {
    struct Case {
        Rotation rotation;
        Mirror mirror;
        int raw_x;
        int raw_y;
    };
    // Logical (0, 0) in each set-up.
    const Case cases[] = {
        {Rotation::Portrait, Mirror::Off, 0, 0},
        {Rotation::Portrait, Mirror::LeftRight, 167, 0},
        {Rotation::Portrait, Mirror::TopBottom, 0, 383},
        {Rotation::Landscape, Mirror::Off, 0, 383},
        {Rotation::PortraitFlipped, Mirror::Off, 167, 383},
    };
    for (const Case& c : cases) {
        Frame frame(c.rotation);
        frame.set_mirror(c.mirror);
        frame.pixel(0, 0, Colour::Red);
        EXPECT_EQ(raw_pixel(frame, c.raw_x, c.raw_y), EPD_RED)
            << "rotation " << static_cast<int>(c.rotation) << ", mirror "
            << static_cast<int>(c.mirror);
    }
}

TEST(Frame, StartsInItsPaperColourAndClearsToAnother) {
    Frame frame(Rotation::Portrait, Colour::Yellow);
    const std::vector<std::uint8_t> yellow(EPD_FRAME_BYTES, EPD_YELLOW * 0x55);
    EXPECT_TRUE(std::equal(yellow.begin(), yellow.end(), frame.bytes().begin()));
    frame.clear(Colour::Black);
    EXPECT_EQ(std::count(frame.bytes().begin(), frame.bytes().end(), EPD_BLACK * 0x55),
              static_cast<long>(EPD_FRAME_BYTES));
}

TEST(Frame, TextWithoutPaperLeavesTheBackground) {
    Frame frame(Rotation::Portrait, Colour::Red);
    frame.text(0, 0, "i", Font24, Colour::Black, std::nullopt);
    // The cell's corner is background in every font's 'i'.
    EXPECT_EQ(raw_pixel(frame, 0, 0), EPD_RED);
    EXPECT_NE(std::count(frame.bytes().begin(), frame.bytes().end(), EPD_RED * 0x55),
              static_cast<long>(EPD_FRAME_BYTES));
}

}  // namespace
