// epd-text as a user runs it: what it writes, what it shows, and what it does with bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "epd_convert.h"
#include "fixtures.h"
#if EPD_SIM
#include "epd_sim.h"
#endif

namespace {

using fixtures::TempDir;

const std::string kText = EPD_TEXT_BIN;
const std::string kShow = EPD_SHOW_BIN;

// Where each picture colour code lies in a stored picture, in logical coordinates.
struct Inked {
    int count[4] = {0, 0, 0, 0};
    int left = 1 << 20, right = -1, top = 1 << 20, bottom = -1;  // of all but white
};

Inked inked(const std::vector<std::uint8_t>& stored, bool landscape, int paper) {
    Inked k;
    const int w = landscape ? 384 : 168, h = landscape ? 168 : 384;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int code = epdconv::stored_code(stored, x, y, landscape);
            ++k.count[code];
            if (code != paper) {
                k.left = std::min(k.left, x), k.right = std::max(k.right, x);
                k.top = std::min(k.top, y), k.bottom = std::max(k.bottom, y);
            }
        }
    }
    return k;
}

TEST(TextCommand, WritesThePictureItsSourceAndAPreviewOfIt) {
    TempDir dir;
    const auto r = fixtures::run(dir.path(), kText +
                                                 " --out t.bin --preview t.png 'Grüße, 23 °C' "
                                                 "'€ 4,50'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    const auto stored = fixtures::read_bytes(dir / "t.bin");
    ASSERT_EQ(stored.size(), epdconv::kStoredBytes);
    EXPECT_EQ(fixtures::read_bytes(dir / "t.png"), epdconv::preview_png(stored, false));
    // Black on white, the longer line filling most of the panel's width from its left edge,
    // both lines at the top.
    const Inked k = inked(stored, false, epdconv::White);
    EXPECT_EQ(k.count[epdconv::Black] + k.count[epdconv::White], 168 * 384);
    EXPECT_GT(k.count[epdconv::Black], 300);
    EXPECT_LE(k.left, 3);
    EXPECT_GE(k.right, 150);
    EXPECT_LT(k.bottom, 60);

    ASSERT_EQ(fixtures::run(dir.path(), kText + " --name card --out t.cpp 'Grüße, 23 °C' '€ 4,50'")
                  .status,
              0);
    const auto source = fixtures::read_bytes(dir / "t.cpp");
    EXPECT_EQ(std::string(source.begin(), source.end()), epdconv::cpp_source(stored, "card"));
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
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class TextLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(TextLayout, PlacesTheLinesAsAsked) {
    const LayoutCase& c = GetParam();
    TempDir dir;
    const auto r = fixtures::run(dir.path(), kText + " --out t.bin " + c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Inked k = inked(fixtures::read_bytes(dir / "t.bin"), c.landscape, c.paper);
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
    EXPECT_LT(k.right, width);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TextLayout,
    testing::Values(LayoutCase{"RedOnYellowRight",
                               "--color red --background yellow --align right --size 20 "
                               "Zoë",
                               false, epdconv::Yellow, epdconv::Red, -1, 165, false},
                    LayoutCase{"LandscapeCentred", "--landscape --align center --size 30 'Αθήνα'",
                               true, epdconv::White, epdconv::Black, -1, -1, true},
                    LayoutCase{"WhiteOnBlackSerif",
                               "--font 'DejaVu Serif:bold' --color white --background "
                               "black 'Ship it'",
                               false, epdconv::Black, epdconv::White, 3, 150, false},
                    LayoutCase{"NoBackgroundSmooth", "--background none --smooth --size 60 Ag",
                               false, epdconv::White, epdconv::Black, 4, -1, false}),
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
    const auto r = fixtures::run(dir.path(), "EPD_SIM_DIR=sim " + kText + " " + c.args);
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
        BadCase{"BadArrayName", "--out t.cpp --name 9lives hi", "9lives"}),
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
        const auto r = fixtures::run(
            dir.path(), "timeout 20 " + kText + " --font '" + font + "' --out t.bin hi");
        EXPECT_EQ(r.status, 2) << font << ": " << r.err;
        EXPECT_NE(r.err.find(font + ": cannot read: " + says), std::string::npos) << r.err;
        EXPECT_EQ(dir.listing(), std::vector<std::string>{}) << font;
    }
}

// An output that cannot be written: status 1, and neither it nor the other is left behind.
TEST(TextCommand, AnOutputThatCannotBeWrittenLeavesNone) {
    TempDir dir;
    const auto r =
        fixtures::run(dir.path(), kText + " --out t.bin --preview missing/t.png 'Grüße'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("missing/t.png"), std::string::npos) << r.err;
    EXPECT_EQ(dir.listing(), std::vector<std::string>{});
}

TEST(TextCommand, AnswersHelpAndVersion) {
    TempDir dir;
    const auto help = fixtures::run(dir.path(), kText + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: epd-text"), std::string::npos);
    const auto version = fixtures::run(dir.path(), kText + " --version");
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
    ASSERT_EQ(fixtures::run(dir.path(), kText + " --out t.bin 'Grüße'").status, 0);
    const auto text = fixtures::run(dir.path(), "EPD_SIM_DIR=a " + kText + " 'Grüße'");
    const auto show = fixtures::run(dir.path(), "EPD_SIM_DIR=b " + kShow + " t.bin");
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, show.out);
    EXPECT_EQ(fixtures::read_bytes(dir / "a/frame-01.bin"),
              fixtures::read_bytes(dir / "b/frame-01.bin"));
    for (const char* fault : {"no-gpiochip", "no-spi", "busy-stuck"}) {
        const std::string env =
            std::string("EPD_SIM_DIR= EPD_BUSY_TIMEOUT_MS=200 EPD_SIM_FAULT=") + fault + " ";
        const auto t = fixtures::run(dir.path(), env + kText + " 'Grüße'");
        const auto s = fixtures::run(dir.path(), env + kShow + " t.bin");
        EXPECT_EQ(t.status, 1) << fault;
        EXPECT_EQ(t.out, s.out) << fault;
        EXPECT_EQ(untimed(t.err), untimed(s.err)) << fault;
    }
}

}  // namespace
