// Frames: each draws on its own bytes, with its own rotation and mirroring, whatever was drawn
// elsewhere in between.
#include "epaper29.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using epaper29::Colour;
using epaper29::Font16;
using epaper29::Font24;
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
            frame.line(0, 0, 167, 383, Colour::Black, 3);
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
        b.rectangle(20, 20, 100, 300, Colour::Yellow, true);
    }

    EXPECT_TRUE(a == alone)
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
        frame.point(0, 0, Colour::Red);
        EXPECT_EQ(raw_pixel(frame, c.raw_x, c.raw_y), static_cast<int>(Colour::Red))
            << "rotation " << static_cast<int>(c.rotation) << ", mirror "
            << static_cast<int>(c.mirror);
    }
}

TEST(Frame, StartsInItsPaperColourAndClearsToAnother) {
    Frame frame(Rotation::Portrait, Colour::Yellow);
    EXPECT_EQ(std::count(frame.bytes().begin(), frame.bytes().end(), 0xAA),
              static_cast<long>(epaper29::frame_bytes))
        << "yellow is panel code 2 in every pixel";
    frame.clear(Colour::Black);
    EXPECT_EQ(std::count(frame.bytes().begin(), frame.bytes().end(), 0x00),
              static_cast<long>(epaper29::frame_bytes));
}

TEST(Frame, TextWithoutPaperLeavesTheBackground) {
    Frame frame(Rotation::Portrait, Colour::Red);
    frame.text(0, 0, "i", Font24, Colour::Black, std::nullopt);
    // The cell's corner is background in every font's 'i'.
    EXPECT_EQ(frame.at(0, 0), Colour::Red);
    EXPECT_NE(std::count(frame.bytes().begin(), frame.bytes().end(), 0xFF),
              static_cast<long>(epaper29::frame_bytes));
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
    for (int y = 0; y < 384; ++y) {
        for (int x = 0; x < 168; ++x) {
            const Colour p = frame.at(x, y);
            const bool inside = x >= 10 && x < 10 + size.width && y >= 20 && y < 20 + size.height;
            EXPECT_EQ(p == Colour::Red, !inside) << x << "," << y;
            white += p == Colour::White;
            black += p == Colour::Black;
            if (p == Colour::Red && inside) {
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
    int size;
    const char* why;  // part of what()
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
    } catch (const epaper29::BadInput& e) {
        EXPECT_NE(std::string(e.what()).find(c.font), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
}

TEST(FontError, AFontMovedFromIsRefusedNotDrawnWith) {
    epaper29::Font font("DejaVu Sans", 16);
    const epaper29::Font taken = std::move(font);
    epaper29::Frame frame;
    try {
        frame.text(0, 0, "x", font, epaper29::Colour::Black);  // NOLINT(bugprone-use-after-move)
        FAIL() << "drew";
    } catch (const epaper29::Error& e) {
        EXPECT_EQ(e.kind(), epaper29::ErrorKind::Moved);
    }
    EXPECT_THROW(font.measure("x"), epaper29::Error);
    EXPECT_EQ(frame, epaper29::Frame());
    EXPECT_GT(taken.measure("x").width, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Fonts, FontError,
    testing::Values(FontErrorCase{"NoSuchFamily", "No Such Typeface", 16, "No Such Typeface"},
                    FontErrorCase{"NotAFontFile", __FILE__, 16, "not a font"},
                    FontErrorCase{"NotARegularFile", "/dev/null", 16, "not a regular file"},
                    FontErrorCase{"SizeZero", "DejaVu Sans", 0, "size"}),
    [](const testing::TestParamInfo<FontErrorCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Panel codes and stored bytes are different types: a frame's bytes are no stored picture.
template <typename P, typename F>
concept ShowsFrameBytesAsStored = requires(P& panel, const F& frame) {
    panel.show_stored(frame.bytes());
};
static_assert(!ShowsFrameBytesAsStored<epaper29::Panel, Frame>);
static_assert(!std::is_convertible_v<std::span<const std::uint8_t>, epaper29::Stored>);

TEST(Frame, GoesToTheStoredFormatAndBack) {
    Frame frame(Rotation::Landscape);
    frame.rectangle(0, 0, 3, 0, Colour::Black, true);  // the panel's bottom-left pixels
    frame.circle(200, 84, 30, Colour::Red, true);
    frame.rectangle(10, 10, 100, 50, Colour::Yellow, true);
    const epaper29::Stored stored = frame.stored();
    EXPECT_NE(stored.bytes()[0], frame.bytes()[0]) << "white is 0 stored, 1 on the panel";
    // Logical (0, 0) in landscape is panel pixel (0, 383): black, stored code 3.
    EXPECT_EQ(stored.bytes()[383 * 42] >> 6, 3);
    const Frame back = Frame::from_stored(stored, Rotation::Landscape);
    EXPECT_TRUE(back == frame);
    EXPECT_EQ(back.at(200, 84), Colour::Red);
    EXPECT_EQ(back.stored(), stored);
    EXPECT_THROW(epaper29::Stored(std::vector<std::uint8_t>(epaper29::frame_bytes - 1)),
                 epaper29::BadInput);
}

TEST(Frame, ComesFromPixelsAsTheConverterTurnsThem) {
    // A red picture wider than it is high, RGB, then RGBA with its alpha clear over the right
    // half: that half is the white paper.
    const int w = 96, h = 42;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
        const bool clear = static_cast<int>(i % w) >= w / 2;
        rgb[i * 3] = rgba[i * 4] = 255;
        rgba[i * 4 + 3] = clear ? 0 : 255;
    }
    epaper29::ConvertOptions options;
    options.palette = epaper29::Palette::Pure;
    const Frame red = Frame::from_image({rgb.data(), w, h, 3}, options);
    EXPECT_EQ(red.rotation(), Rotation::Landscape) << "a wide picture is turned";
    EXPECT_EQ(red.at(10, 10), Colour::Red);
    EXPECT_EQ(red.at(373, 157), Colour::Red);
    const Frame half = Frame::from_image({rgba.data(), w, h, 4}, options);
    EXPECT_EQ(half.at(10, 84), Colour::Red);
    EXPECT_EQ(half.at(373, 84), Colour::White);

    EXPECT_THROW(Frame::from_image({rgb.data(), w, h, 2}), epaper29::BadInput);
    EXPECT_THROW(Frame::from_image({nullptr, w, h, 3}), epaper29::BadInput);
    EXPECT_THROW(Frame::from_image({rgba.data(), w, h, 4, 10}), epaper29::BadInput);
    try {
        (void)Frame::from_file("/etc/hostname");
        ADD_FAILURE() << "no error for a file that is no picture";
    } catch (const epaper29::Error& e) {  // the layer's family, whatever the converter threw
        EXPECT_EQ(e.kind(), epaper29::ErrorKind::BadInput) << e.what();
    }
}

// A picture file, its bytes, and its pixels as a program holds them are one picture.
TEST(Stored, ConvertsAFileItsBytesAndHeldPixelsAlike) {
    std::ifstream in(EPD_SMALL_PNG, std::ios::binary);
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), {}};
    epaper29::ConvertOptions options;
    options.dither = epaper29::Dither::None;
    const epaper29::Stored from_file = epaper29::Stored::convert(EPD_SMALL_PNG, options);
    EXPECT_EQ(epaper29::Stored::convert(std::span<const std::uint8_t>(file), options), from_file);

    const int w = 96, h = 42;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4, 255);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i + 1] = rgba[i + 2] = 0;  // red
    }
    const epaper29::ImageView image{rgba.data(), w, h, 4};
    EXPECT_EQ(epaper29::Stored::convert(image, options),
              Frame::from_image(image, options).stored());
    EXPECT_THROW(epaper29::Stored::convert(std::span<const std::uint8_t>(file).first(40)),
                 epaper29::BadInput);
}

// The file a refusal is about, whether it could not be read or is no picture.
TEST(Stored, NamesTheFileItCouldNotUse) {
    for (const auto& [path, os_error] :
         {std::pair{"/nonexistent/picture.png", std::errc::no_such_file_or_directory},
          std::pair{"/etc/hostname", std::errc()}}) {
        try {
            (void)epaper29::Stored::convert(path);
            ADD_FAILURE() << "converted: " << path;
        } catch (const epaper29::BadInput& e) {
            EXPECT_EQ(e.file(), path);
            EXPECT_EQ(std::string(e.what()).rfind(std::string(path) + ": ", 0), 0) << e.what();
            EXPECT_EQ(e.os_error().value(), static_cast<int>(os_error)) << e.what();
        }
    }
    try {
        (void)epaper29::Stored::convert(std::span<const std::uint8_t>());
    } catch (const epaper29::BadInput& e) {
        EXPECT_TRUE(e.file().empty()) << "bytes held are no file";
    }
}

TEST(Frame, ShowsTheTimeOfDay) {
    using namespace std::chrono;
    Frame by_fields, by_duration, next_day;
    by_fields.time(0, 0, 7, 5, 9, Font16, Colour::Black);
    by_duration.time(0, 0, hours(7) + minutes(5) + seconds(9), Font16, Colour::Black);
    next_day.time(0, 0, days(1) + hours(7) + minutes(5) + seconds(9), Font16, Colour::Black);
    EXPECT_TRUE(by_fields == by_duration);
    EXPECT_TRUE(next_day == by_duration);
    EXPECT_FALSE(by_fields == Frame());
}

}  // namespace

namespace {

// Black pixels of a frame, and whether any lies within `margin` of an edge.
struct Ink {
    long pixels = 0;
    bool in_margin = false;
};
Ink ink_of(const Frame& frame, int margin) {
    Ink ink;
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x) {
            if (frame.at(x, y) == Colour::Black) {
                ++ink.pixels;
                ink.in_margin = ink.in_margin || x < margin || y < margin ||
                                x >= frame.width() - margin || y >= frame.height() - margin;
            }
        }
    }
    return ink;
}

TEST(Frame, FitsATextCardWithinItsMargins) {
    Frame frame(Rotation::Landscape, Colour::Red);
    epaper29::TextCard card;
    card.margin = 12;
    const epaper29::FittedText fitted = frame.fit_text("Grüße\n23 °C", card);
    EXPECT_GT(fitted.size, 40) << "two short lines take much of a 168-pixel height";
    EXPECT_EQ(frame.at(0, 0), Colour::White) << "the paper covers the frame";
    const Ink ink = ink_of(frame, card.margin);
    EXPECT_GT(ink.pixels, 500);
    EXPECT_FALSE(ink.in_margin);

    // Smaller, at the size asked for.
    Frame small(Rotation::Landscape);
    card.size = 20;
    EXPECT_EQ(small.fit_text("Grüße\n23 °C", card).size, 20);
    EXPECT_LT(ink_of(small, 0).pixels, ink.pixels);

    // Refused, never cut, and the frame not drawn on.
    card.size = 400;
    Frame refused(Rotation::Landscape, Colour::Yellow);
    epaper29::TextCard transparent = card;
    transparent.paper = std::nullopt;
    for (const auto& [text, c] :
         {std::pair<std::string, epaper29::TextCard>{"too big", transparent}, {"", transparent}}) {
        EXPECT_THROW(refused.fit_text(text, c), epaper29::BadInput) << '"' << text << '"';
    }
    EXPECT_TRUE(refused == Frame(Rotation::Landscape, Colour::Yellow));
}

// Two frames drawn from two threads at once, each with its own outline font, come out exactly
// as the same drawings made one after the other.
void draw_everything(Frame& frame, const epaper29::Font& font, int shift) {
    for (int round = 0; round < 6; ++round) {
        const int d = round * 7 + shift;
        frame.clear(round % 2 == 0 ? Colour::White : Colour::Yellow);
        frame.point(d, d, Colour::Red);
        frame.line(-5, d, frame.width() + 5, frame.height() - d, Colour::Black, 1 + round % 3);
        frame.rectangle(d, 20, d + 60, 90, Colour::Red, round % 2 == 0, 2);
        frame.circle(frame.width() / 2, frame.height() / 2, 20 + d, Colour::Black, round % 2 == 1);
        frame.text(4, 4, "Frame " + std::to_string(d), Font16, Colour::Black);
        frame.number(4, 30, -d * 37, epaper29::Font12, Colour::Red, std::nullopt);
        frame.time(4, 50, d % 24, d, 59, epaper29::Font20, Colour::Black);
        frame.text(10, 70, "Grüße, Zoë " + std::to_string(d), font, Colour::Red, Colour::White, 120,
                   epaper29::Align::Center);
        epaper29::TextCard card;
        card.paper = std::nullopt;
        card.size = 14;
        card.align = epaper29::Align::Right;
        frame.fit_text("card " + std::to_string(d), card);
    }
}

TEST(Frame, TwoThreadsDrawingTwoFramesGetWhatTheyGetOneAfterTheOther) {
    const epaper29::Font font_a("DejaVu Sans", 18);
    const epaper29::Font font_b("DejaVu Serif", 22, epaper29::Render::Smooth);
    Frame a_alone(Rotation::Landscape);
    Frame b_alone(Rotation::LandscapeFlipped);
    b_alone.set_mirror(epaper29::Mirror::LeftRight);
    Frame a = a_alone;
    Frame b = b_alone;
    draw_everything(a_alone, font_a, 0);
    draw_everything(b_alone, font_b, 3);
    ASSERT_FALSE(a_alone == b_alone);

    for (int attempt = 0; attempt < 3; ++attempt) {
        Frame a_now = a;
        Frame b_now = b;
        std::thread first([&] { draw_everything(a_now, font_a, 0); });
        std::thread second([&] { draw_everything(b_now, font_b, 3); });
        first.join();
        second.join();
        EXPECT_TRUE(a_now == a_alone) << "attempt " << attempt;
        EXPECT_TRUE(b_now == b_alone) << "attempt " << attempt;
    }
}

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
