// epd-text as a user runs it: what it writes, what it shows, and what it does with bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "epaper29.hpp"
#include "epd_convert.h"
#include "files.h"
#include "run.h"
#if EPD_SIM
#include "epd_sim.h"
#endif

namespace {

using epdtest::TempDir;

const std::string kText = EPD_TEXT_BIN;
const std::string kShow = EPD_SHOW_BIN;

// Where each picture colour code lies in a stored picture, in logical coordinates.
struct Inked {
    int count[4] = {0, 0, 0, 0};
    int left = 1 << 20, right = -1, top = 1 << 20, bottom = -1;  // of all but the paper
    int bands = 0;  // runs of rows with ink, parted by rows without: the lines, for capitals
};

Inked inked(const std::vector<std::uint8_t>& stored, bool landscape, int paper) {
    Inked k;
    const int w = landscape ? 384 : 168, h = landscape ? 168 : 384;
    bool inked_above = false;
    for (int y = 0; y < h; ++y) {
        bool inked_row = false;
        for (int x = 0; x < w; ++x) {
            const int code = epdconv::stored_code(stored, x, y, landscape);
            ++k.count[code];
            if (code != paper) {
                inked_row = true;
                k.left = std::min(k.left, x), k.right = std::max(k.right, x);
                k.top = std::min(k.top, y), k.bottom = std::max(k.bottom, y);
            }
        }
        k.bands += inked_row && !inked_above;
        inked_above = inked_row;
    }
    return k;
}

TEST(TextCommand, WritesThePictureItsSourceAndAPreviewOfIt) {
    TempDir dir;
    const auto r = epdtest::run(dir.path(), kText +
                                                " --out t.bin --preview t.png 'Grüße, 23 °C' "
                                                "'€ 4,50'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    const auto stored = epdtest::read_bytes(dir / "t.bin");
    ASSERT_EQ(stored.size(), epdconv::kStoredBytes);
    EXPECT_EQ(epdtest::read_bytes(dir / "t.png"), epdconv::preview_png(stored, false));
    // Black on white, as large as the lines fit when wrapped: inside the margins, and filling
    // the panel's width or its height.
    const Inked k = inked(stored, false, epdconv::White);
    EXPECT_EQ(k.count[epdconv::Black] + k.count[epdconv::White], 168 * 384);
    EXPECT_GT(k.count[epdconv::Black], 300);
    EXPECT_GE(k.left, 4);
    EXPECT_LE(k.left, 7);
    EXPECT_LE(k.right, 163);
    EXPECT_GE(k.top, 4);
    EXPECT_LE(k.bottom, 379);
    EXPECT_TRUE(k.right >= 150 || k.bottom >= 360) << k.right << " " << k.bottom;

    ASSERT_EQ(
        epdtest::run(dir.path(), kText + " --name card --out t.cpp 'Grüße, 23 °C' '€ 4,50'").status,
        0);
    const auto source = epdtest::read_bytes(dir / "t.cpp");
    EXPECT_EQ(std::string(source.begin(), source.end()),
              epdconv::cpp_source(stored, "card", "epd-text"));
}

struct LayoutCase {
    const char* name;
    const char* args;
    bool landscape;
    int paper;  // picture colour code of the background
    int ink;    // and of the text
    int left;   // where the ink starts, and ends, across: -1 for "don't care"
    int right;
    bool centred;
    int lines = -1;  // bands of ink down the panel: -1 for "don't care"
    int margin = 4;  // ink is at least this far from each edge
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class TextLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(TextLayout, PlacesTheLinesAsAsked) {
    const LayoutCase& c = GetParam();
    TempDir dir;
    const auto r = epdtest::run(dir.path(), kText + " --out t.bin " + c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Inked k = inked(epdtest::read_bytes(dir / "t.bin"), c.landscape, c.paper);
    const int width = c.landscape ? 384 : 168;
    EXPECT_EQ(k.count[c.paper] + k.count[c.ink], 168 * 384) << "two inks only";
    EXPECT_GT(k.count[c.ink], 100);
    if (c.left >= 0) {
        EXPECT_LE(k.left, c.left);
    }
    if (c.right >= 0) {
        EXPECT_GE(k.right, c.right);
    }
    if (c.centred) {
        EXPECT_NEAR(k.left, width - 1 - k.right, 3);
    }
    if (c.lines >= 0) {
        EXPECT_EQ(k.bands, c.lines);
    }
    const int height = c.landscape ? 168 : 384;
    EXPECT_GE(std::min(k.left, k.top), c.margin);
    EXPECT_LT(k.right, width - c.margin);
    EXPECT_LT(k.bottom, height - c.margin);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TextLayout,
    testing::Values(LayoutCase{"RedOnYellowRight",
                               "--color red --background yellow --align right --size 20 "
                               "Zoë",
                               false, epdconv::Yellow, epdconv::Red, -1, 160, false},
                    LayoutCase{"LandscapeCentred", "--landscape --align center --size 30 'Αθήνα'",
                               true, epdconv::White, epdconv::Black, -1, -1, true},
                    LayoutCase{"WhiteOnBlackSerif",
                               "--font 'DejaVu Serif:bold' --color white --background "
                               "black 'Ship it'",
                               false, epdconv::Black, epdconv::White, 7, 150, false},
                    LayoutCase{"NoBackgroundSmooth", "--background none --smooth --size 60 Ag",
                               false, epdconv::White, epdconv::Black, 8, -1, false},
                    // Capitals, so that each line is one band of ink.
                    LayoutCase{"NewlineStartsALine", "--size 30 \"$(printf 'ONE\\nTWO')\"", false,
                               epdconv::White, epdconv::Black, -1, -1, false, 2},
                    LayoutCase{"EachArgumentALine", "--size 60 A B C D E", false, epdconv::White,
                               epdconv::Black, -1, -1, false, 5},
                    LayoutCase{"WrapsAtSpaces",
                               "--landscape --size 40 'THIS LINE IS FAR TOO LONG TO FIT'", true,
                               epdconv::White, epdconv::Black, -1, 300, false, 2},
                    LayoutCase{"WideWordBetweenCharacters", "--size 40 ABCDEFGHKLMNOPRSTUVWXYZ",
                               false, epdconv::White, epdconv::Black, -1, 140, false, 5},
                    LayoutCase{"AlignsEachWrappedLine",
                               "--landscape --align right --size 40 'ONE TWO THREE FOUR FIVE SIX'",
                               true, epdconv::White, epdconv::Black, -1, 375, false, 2},
                    // Not shrunk to one line: 25 lines of four words.
                    LayoutCase{"HundredWordsWrapAtAReadableSize",
                               "\"$(yes word | head -n 100 | tr '\\n' ' ')\"", false,
                               epdconv::White, epdconv::Black, -1, 120, false, 25},
                    LayoutCase{"AutoSizeFillsWithinAWideMargin", "--margin 20 HELLO", false,
                               epdconv::White, epdconv::Black, 24, 140, false, 1, 20},
                    LayoutCase{"NoMargin", "--margin 0 --size 30 HELLO", false, epdconv::White,
                               epdconv::Black, 3, -1, false, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    const char* args;
    const char* says;
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class TextBadInput : public testing::TestWithParam<BadCase> {};

// Status 2, one line naming the problem, nothing written and the panel not touched.
TEST_P(TextBadInput, SaysWhatIsWrongAndWritesNothing) {
    const BadCase& c = GetParam();
    TempDir dir;
    const auto r = epdtest::run(dir.path(), "EPD_SIM_DIR=sim " + kText + " " + c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(dir.listing(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, TextBadInput,
    testing::Values(
        BadCase{"UnknownFont", "--font 'No Such Typeface' --out t.bin hi", "No Such Typeface"},
        BadCase{"UnreadableFontFile", "--font /nonexistent.ttf --out t.bin hi", "/nonexistent"},
        BadCase{"SizeZero", "--size 0 --out t.bin hi", "--size 0"},
        BadCase{"SizeNotANumber", "--size 12px --out t.bin hi", "--size 12px"},
        BadCase{"UnknownOption", "--bold --out t.bin hi", "unknown option --bold"},
        BadCase{"UnknownInk", "--color blue --out t.bin hi", "--color blue"},
        BadCase{"UnknownBackground", "--background green --out t.bin hi", "--background green"},
        BadCase{"UnknownAlignment", "--align middle --out t.bin hi", "--align middle"},
        BadCase{"NoText", "--out t.bin", "no text"}, BadCase{"NoTextAtAll", "", "no text"},
        BadCase{"OptionWithoutValue", "hi --font", "--font needs a value"},
        BadCase{"UnknownOutput", "--out t.gif hi", "t.gif"},
        BadCase{"PreviewNotPng", "--preview t.jpg hi", "t.jpg"},
        BadCase{"BadArrayName", "--out t.cpp --name 9lives hi", "9lives"},
        BadCase{"EmptyText", "--out t.bin ''", "empty"},
        BadCase{"OnlySpacesAndNewlines", "--out t.bin ' ' ''", "empty"},
        BadCase{"TooLargeToFit", "--out t.bin --landscape --size 200 'FAR TOO LARGE'",
                "does not fit at 200 px: "},
        BadCase{"TooLongForTheSmallestSize", "--out t.bin \"$(yes word | head -n 2000)\"",
                "--min-size"},
        BadCase{"MarginTooWide", "--margin 84 --out t.bin hi", "--margin 84"},
        BadCase{"MinSizeZero", "--min-size 0 --out t.bin hi", "--min-size 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The size the refusal names is the largest that fits: it does, and one more does not.
TEST(TextCommand, TextThatDoesNotFitNamesTheLargestSizeThatDoes) {
    TempDir dir;
    const std::string text = " --landscape 'THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG'";
    const auto r = epdtest::run(dir.path(), kText + " --out t.bin --size 100" + text);
    ASSERT_EQ(r.status, 2);
    const size_t at = r.err.find("does not fit at 100 px: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const int best = std::stoi(r.err.substr(at + 24));
    EXPECT_EQ(epdtest::run(dir.path(), kText + " --out t.bin --size " + std::to_string(best) + text)
                  .status,
              0);
    EXPECT_EQ(
        epdtest::run(dir.path(), kText + " --out t.bin --size " + std::to_string(best + 1) + text)
            .status,
        2);
    // What auto-size takes, with no word broken.
    ASSERT_EQ(epdtest::run(dir.path(), kText + " --out auto.bin" + text).status, 0);
    ASSERT_EQ(
        epdtest::run(dir.path(), kText + " --out best.bin --size " + std::to_string(best) + text)
            .status,
        0);
    EXPECT_EQ(epdtest::read_bytes(dir / "auto.bin"), epdtest::read_bytes(dir / "best.bin"));
}

// A character no installed font has: one line naming it, and the text is still drawn.
TEST(TextCommand, NamesACharacterNoFontHas) {
    TempDir dir;
    const auto r = epdtest::run(
        dir.path(),
        kText + " --out t.bin \"$(printf 'A\\363\\260\\200\\200\\363\\260\\200\\201')\"");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "epd-text: no installed font has U+F0000 (private use, and 1 more like it)\n");
    EXPECT_EQ(epdtest::read_bytes(dir / "t.bin").size(), epdconv::kStoredBytes);
}

struct SameCase {
    const char* name;
    const char* args;  // for epd-text, with the text last
    const char* text;
    epaper29::Rotation rotation;
    epaper29::Align align;
    std::uint16_t size;
};

void PrintTo(const SameCase& c, std::ostream* os) {
    *os << c.name;
}

class TextLikeTheCommand : public testing::TestWithParam<SameCase> {};

// The C++ layer lays text out as epd-text does: within epd-text's margins (4 pixels) and at
// its size, the frames are the same.
TEST_P(TextLikeTheCommand, FrameTextDrawsWhatEpdTextDraws) {
    const SameCase& c = GetParam();
    TempDir dir;
    const auto r =
        epdtest::run(dir.path(), kText + " --out t.bin --size " + std::to_string(c.size) + " " +
                                     c.args + " '" + c.text + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    epaper29::Frame frame(c.rotation);
    const epaper29::Font font("DejaVu Sans", c.size);
    frame.text(4, 4, c.text, font, epaper29::Colour::Black, std::nullopt,
               static_cast<std::uint16_t>(frame.width() - 8), c.align);
    std::vector<std::uint8_t> stored(frame.bytes().begin(), frame.bytes().end());
    for (std::uint8_t& byte : stored) {
        // Panel codes 0 black, 1 white, 2 yellow, 3 red are stored as 3, 0, 1, 2.
        std::uint8_t out = 0;
        for (int shift = 0; shift < 8; shift += 2) {
            out |= static_cast<std::uint8_t>((((byte >> shift) + 3u) & 3u) << shift);
        }
        byte = out;
    }
    EXPECT_EQ(stored, epdtest::read_bytes(dir / "t.bin"));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextLikeTheCommand,
    testing::Values(SameCase{"WrappedAndCentred", "--align center",
                             "Grüße, 23 °C, and a line long enough to wrap",
                             epaper29::Rotation::Portrait, epaper29::Align::Center, 22},
                    SameCase{"LinesInLandscapeToTheRight", "--landscape --align right",
                             "€ 4,50\nمرحبا بالعالم", epaper29::Rotation::Landscape,
                             epaper29::Align::Right, 30}),
    [](const auto& info) { return std::string(info.param.name); });

// A font that is not a regular file is refused before it is read: a named pipe with no writer
// would keep FreeType waiting for good, a device would feed it without end.
TEST(TextCommand, AFontThatIsNotAFileIsRefusedAtOnce) {
    TempDir fonts;
    ASSERT_EQ(mkfifo((fonts / "pipe.ttf").c_str(), 0600), 0);
    const std::pair<std::string, const char*> cases[] = {
        {fonts / "pipe.ttf", "it is a named pipe, not a file"},
        {fonts.path().string(), "it is a directory"},
        {"/dev/zero", "it is not a regular file"},
    };
    for (const auto& [font, says] : cases) {
        TempDir dir;
        const auto r = epdtest::run(
            dir.path(), "timeout 20 " + kText + " --font '" + font + "' --out t.bin hi");
        EXPECT_EQ(r.status, 2) << font << ": " << r.err;
        EXPECT_NE(r.err.find(font + ": cannot read: " + says), std::string::npos) << r.err;
        EXPECT_EQ(dir.listing(), std::vector<std::string>{}) << font;
    }
}

// An output that cannot be written: status 1, and neither it nor the other is left behind.
TEST(TextCommand, AnOutputThatCannotBeWrittenLeavesNone) {
    TempDir dir;
    const auto r = epdtest::run(dir.path(), kText + " --out t.bin --preview missing/t.png 'Grüße'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("missing/t.png"), std::string::npos) << r.err;
    EXPECT_EQ(dir.listing(), std::vector<std::string>{});
}

TEST(TextCommand, AnswersHelpAndVersion) {
    TempDir dir;
    const auto help = epdtest::run(dir.path(), kText + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: epd-text"), std::string::npos);
    const auto version = epdtest::run(dir.path(), kText + " --version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("epd-text ", 0), 0u) << version.out;
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);
}

// Standard error without what the simulated board measured of the run's timing, which differs
// from one run to the next.
std::string untimed(const std::string& err) {
#if EPD_SIM
    return epdsim::without_measurements(err);
#else
    return err;
#endif
}

TEST(TextCommand, ShowsOnThePanelAsEpdShowShowsItsPicture) {
    if (!EPD_SIM) {
        GTEST_SKIP() << "needs the simulated board";
    }
    TempDir dir;
    ASSERT_EQ(epdtest::run(dir.path(), kText + " --out t.bin 'Grüße'").status, 0);
    const auto text = epdtest::run(dir.path(), "EPD_SIM_DIR=a " + kText + " 'Grüße'");
    const auto show = epdtest::run(dir.path(), "EPD_SIM_DIR=b " + kShow + " t.bin");
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, show.out);
    EXPECT_EQ(epdtest::read_bytes(dir / "a/frame-01.bin"),
              epdtest::read_bytes(dir / "b/frame-01.bin"));
    // The simulated panel saves what it showed as the stored picture that was written.
    EXPECT_EQ(epdtest::read_bytes(dir / "a/frame-01.bin"), epdtest::read_bytes(dir / "t.bin"));
    for (const char* fault : {"no-gpiochip", "no-spi", "busy-stuck"}) {
        const std::string env =
            std::string("EPD_SIM_DIR= EPD_BUSY_TIMEOUT_MS=200 EPD_SIM_FAULT=") + fault + " ";
        const auto t = epdtest::run(dir.path(), env + kText + " 'Grüße'");
        const auto s = epdtest::run(dir.path(), env + kShow + " t.bin");
        EXPECT_EQ(t.status, 1) << fault;
        EXPECT_EQ(t.out, s.out) << fault;
        EXPECT_EQ(untimed(t.err), untimed(s.err)) << fault;
    }
}

}  // namespace
