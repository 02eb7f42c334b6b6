// Frames: each draws on its own bytes, with its own rotation and mirroring, whatever was drawn
// elsewhere in between.
#include "epaper29.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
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

// The Grüße that bitmap fonts cannot draw: in an outline font, with paper only under the text's
// box, and as many lines as the font measures.
TEST(Frame, TextInAnOutlineFontFillsItsBoxAndMeasures) {
    const epaper29::Font font("DejaVu Sans", 20);
    const epaper29::TextSize size = font.measure("Grüße, 23 °C\nZoë", 0);
    EXPECT_EQ(size.lines, 2u);
    EXPECT_EQ(size.height, font.line_spacing() + 24) << "DejaVu Sans 20: a line's box is 24 high";
    const epaper29::TextSize wrapped = font.measure("Grüße, 23 °C", 60);
    EXPECT_EQ(wrapped.lines, 3u) << "Grüße, / 23 / °C";
    EXPECT_LE(wrapped.width, 60);
    Frame frame(Rotation::Portrait, Colour::Red);
    frame.text(10, 20, "Grüße, 23 °C\nZoë", font, Colour::Black, Colour::White);
    long white = 0, black = 0;
    for (std::uint16_t y = 0; y < 384; ++y) {
        for (std::uint16_t x = 0; x < 168; ++x) {
            const int p = raw_pixel(frame, x, y);
            const bool inside = x >= 10 && x < 10 + size.width && y >= 20 && y < 20 + size.height;
            EXPECT_EQ(p == EPD_RED, !inside) << x << "," << y;
            white += p == EPD_WHITE;
            black += p == EPD_BLACK;
            if (p == EPD_RED && inside) {
                return;
            }
        }
    }
    EXPECT_EQ(white + black, long{size.width} * size.height);
    EXPECT_GT(black, 200);
}

struct FontErrorCase {
    const char* name;
    const char* font;
    std::uint16_t size;
    const char* cause;  // part of cause()
};

void PrintTo(const FontErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class FontError : public testing::TestWithParam<FontErrorCase> {};

TEST_P(FontError, ThrowsWithItsCause) {
    const FontErrorCase& c = GetParam();
    try {
        const epaper29::Font font(c.font, c.size);
        FAIL() << "opened";
    } catch (const epaper29::Error& e) {
        EXPECT_NE(std::string(e.what()).find(c.font), std::string::npos) << e.what();
        EXPECT_NE(e.cause().find(c.cause), std::string::npos) << e.cause();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fonts, FontError,
    testing::Values(FontErrorCase{"NoSuchFamily", "No Such Typeface", 16, "No Such Typeface"},
                    FontErrorCase{"NotAFontFile", __FILE__, 16, "not a font"},
                    FontErrorCase{"NotARegularFile", "/dev/null", 16, "not a regular file"},
                    FontErrorCase{"SizeZero", "DejaVu Sans", 0, "size 0"}),
    [](const testing::TestParamInfo<FontErrorCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The hint for a font that cannot be had says how to list the fonts on this machine: fc-list
// where it is on PATH, and where it is not (a minimal system), the package that brings it.
TEST(FontHint, SaysHowToListTheFontsHere) {
    const std::string was = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    const std::filesystem::path with =
        std::filesystem::temp_directory_path() / ("fc-list-" + std::to_string(getpid()));
    std::filesystem::create_directories(with);
    std::ofstream(with / "fc-list") << "#!/bin/sh\n";
    std::filesystem::permissions(with / "fc-list", std::filesystem::perms::owner_all);
    const std::filesystem::path without = with / "empty";
    std::filesystem::create_directories(without);
    for (const auto& [path, says] : {std::pair{with, "fc-list : family lists the fonts"},
                                     std::pair{without, "Debian's fontconfig package"}}) {
        setenv("PATH", path.c_str(), 1);
        try {
            const epaper29::Font font("No Such Typeface", 16);
            ADD_FAILURE() << "opened";
        } catch (const epaper29::Error& e) {
            EXPECT_NE(e.cause().find(says), std::string::npos) << e.cause();
        }
    }
    setenv("PATH", was.c_str(), 1);
    std::filesystem::remove_all(with);
}

}  // namespace
