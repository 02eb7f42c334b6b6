// Shaped text against Pillow with raqm, the order of right-to-left text, and lines: broken at
// newlines and wrapped where Unicode allows. The shaped scripts' fonts are Debian's
// (fonts-dejavu-core for Arabic, fonts-lohit-deva, fonts-tlwg-garuda-ttf).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "canvas.h"
#include "epd_gui.h"
#include "epd_text.h"
#include "outline_font.h"

namespace {

using epdtest::Font;
using epdtest::open_font;

// The line drawn with its baseline starting at (x, baseline), as rows of '#' and '.'.
std::string ours(GuiOutlineFont* f, const char* text, uint16_t w, uint16_t h, int x, int baseline) {
    Canvas c(w, h);
    const uint16_t ascender = Gui_Measure_Text("", f).Baseline;
    Gui_Draw_Text(uint16_t(x), uint16_t(baseline - ascender), text, f, BG_TRANSPARENT, EPD_BLACK);
    return c.ascii();
}

// The rows and columns of a picture that hold ink: where a line starts is each library's own
// convention (Pillow puts the baseline a row higher), what is drawn is not.
std::string cropped(const std::string& picture) {
    std::vector<std::string> rows;
    for (size_t at = 0, end; (end = picture.find('\n', at)) != std::string::npos; at = end + 1) {
        rows.push_back(picture.substr(at, end - at));
    }
    size_t left = std::string::npos, right = 0, top = rows.size(), bottom = 0;
    for (size_t y = 0; y < rows.size(); ++y) {
        const size_t first = rows[y].find('#');
        if (first != std::string::npos) {
            left = std::min(left, first);
            right = std::max(right, rows[y].rfind('#'));
            top = std::min(top, y);
            bottom = y;
        }
    }
    std::string out;
    for (size_t y = top; y <= bottom && y < rows.size(); ++y) {
        out += rows[y].substr(left, right - left + 1) + "\n";
    }
    return out;
}

// Pillow's picture of the same, or "" with `skip` set when Pillow or raqm is missing.
std::string pillows(const std::string& file, uint16_t size, const char* text, uint16_t w,
                    uint16_t h, int x, int baseline, bool& skip) {
    std::string command = std::string(EPD_SYSTEM_PYTHON) + " " + PILLOW_TEXT + " '" + file + "' " +
                          std::to_string(size) + " " + std::to_string(w) + " " + std::to_string(h) +
                          " " + std::to_string(x) + " " + std::to_string(baseline) + " '" + text +
                          "' 2>&1";
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) {
        out.append(buf, n);
    }
    const int status = p != nullptr ? pclose(p) : -1;
    skip =
        std::string(EPD_SYSTEM_PYTHON).empty() || (WIFEXITED(status) && WEXITSTATUS(status) == 77);
    EXPECT_TRUE(skip || status == 0) << out;
    return out;
}

struct ScriptCase {
    const char* name;
    const char* font;  // a family fontconfig has from the package named above
    const char* text;
};

void PrintTo(const ScriptCase& c, std::ostream* os) {
    *os << c.name;
}

class Shaping : public testing::TestWithParam<ScriptCase> {};

// Joined, reordered and composed as FreeType with HarfBuzz draws it in Pillow, pixel for pixel.
// Smooth rendering, whose hinting is the one raqm places glyphs by.
TEST_P(Shaping, DrawsWhatPillowWithRaqmDraws) {
    const ScriptCase& c = GetParam();
    Font f(Gui_Open_Font(c.font, 20, TEXT_SMOOTH));
    if (f == nullptr) {
        GTEST_SKIP() << Gui_Font_Error();
    }
    bool skip = false;
    const std::string theirs = pillows(Gui_Font_File(f.get()), 20, c.text, 180, 32, 4, 22, skip);
    if (skip) {
        GTEST_SKIP() << "needs Debian's python3-pil with raqm (libraqm0)";
    }
    const std::string mine = ours(f.get(), c.text, 180, 32, 4, 22);
    EXPECT_EQ(cropped(mine), cropped(theirs)) << mine << theirs;
}

INSTANTIATE_TEST_SUITE_P(Scripts, Shaping,
                         testing::Values(ScriptCase{"Arabic", "DejaVu Sans", "مرحبا بالعالم"},
                                         ScriptCase{"ArabicAmongLatin", "DejaVu Sans",
                                                    "Salam سلام 42"},
                                         ScriptCase{"Devanagari", "Lohit Devanagari", "नमस्ते दुनिया"},
                                         ScriptCase{"Thai", "Garuda", "สวัสดีครับ"},
                                         ScriptCase{"KernedLatin", "DejaVu Sans", "AVATAR Wolf"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Hebrew is read right to left: its letters drawn in the opposite order to that written, as a
// left-to-right override of the letters reversed draws them.
TEST(Shaping, PutsRightToLeftTextInReadingOrder) {
    Font f = open_font("DejaVu Sans", 16);
    EXPECT_EQ(ours(f.get(), "abc אבג", 90, 24, 2, 18),
              ours(f.get(), "abc \u202Dגבא\u202C", 90, 24, 2, 18));
    EXPECT_NE(ours(f.get(), "אבג", 90, 24, 2, 18), ours(f.get(), "\u202Dאבג\u202C", 90, 24, 2, 18));
}

struct LayoutCase {
    const char* name;
    const char* text;
    const char* wrap_at;  // the wrap width is this line's width (null: no wrapping)
    std::vector<std::string> lines;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class Layout : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, BreaksWhereUnicodeAllows) {
    const LayoutCase& c = GetParam();
    Font f = open_font("DejaVu Sans", 16);
    const uint16_t wrap = c.wrap_at != nullptr ? Gui_Measure_Text(c.wrap_at, f.get()).Width : 0;
    const GuiTextBlock block = Gui_Lay_Out_Text(c.text, f.get(), wrap);
    std::vector<std::string> got;
    uint16_t widest = 0;
    for (const GuiTextLine& line : block.Lines) {
        got.push_back(line.Text);
        EXPECT_EQ(line.Width, Gui_Measure_Text(line.Text.c_str(), f.get()).Width) << line.Text;
        widest = std::max(widest, line.Width);
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(block.Width, widest);
    const int n = static_cast<int>(c.lines.size());
    EXPECT_EQ(block.Height, n == 0 ? 0 : (n - 1) * Gui_Font_Line_Spacing(f.get()) + 19);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Layout,
    testing::Values(
        LayoutCase{"Newlines", "one\ntwo\r\nthree\rfour", nullptr, {"one", "two", "three", "four"}},
        LayoutCase{
            "UnicodeSeparators", "one\u2028two\u2029three", nullptr, {"one", "two", "three"}},
        LayoutCase{"BlankLineKept", "one\n\ntwo", nullptr, {"one", "", "two"}},
        LayoutCase{"NewlineAtTheEnd", "one\n", nullptr, {"one"}},
        LayoutCase{"Empty", "", nullptr, {}},
        LayoutCase{"LongLineUnwrapped", "one two three four", nullptr, {"one two three four"}},
        LayoutCase{"WrapsAtSpaces", "one two three four", "three four", {"one two", "three four"}},
        LayoutCase{"SpacesHangPastTheEdge", "one     two", "one", {"one", "two"}},
        LayoutCase{"AfterAHyphen", "well-known", "well-kn", {"well-", "known"}},
        LayoutCase{"WideWordBetweenCharacters", "abcdefgh", "abc", {"abc", "def", "gh"}},
        LayoutCase{"WideWordAfterANarrowOne", "a abcdefgh", "abcd", {"a", "abcd", "efgh"}},
        LayoutCase{"MarksStayWithTheirLetter",
                   "e\u0301e\u0301e\u0301",
                   "e\u0301",
                   {"e\u0301", "e\u0301", "e\u0301"}},
        LayoutCase{"BetweenIdeographs", "中文字符", "中文", {"中文", "字符"}},
        LayoutCase{"WrapAndNewline", "one two\nsix", "one", {"one", "two", "six"}},
        LayoutCase{"MalformedBytesKept", "a\x80 b\xff", "b\xff", {"a\x80", "b\xff"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A character wider than the wrap width is a line of its own, and the block says it is wider.
TEST(Layout, ACharacterWiderThanTheWidthSaysSo) {
    Font f = open_font("DejaVu Sans", 40);
    const GuiTextBlock block = Gui_Lay_Out_Text("WW", f.get(), 10);
    ASSERT_EQ(block.Lines.size(), 2u);
    EXPECT_GT(block.Width, 10);
}

TEST(Layout, AlignsEachLineWithinTheWidth) {
    Font f = open_font("DejaVu Sans", 16);
    const GuiTextBlock block = Gui_Lay_Out_Text("one\nthree", f.get(), 0);
    const auto drawn = [&](uint8_t align) {
        Canvas c(100, 44);
        Gui_Draw_Text_Block(5, 2, block, f.get(), 90, align, EPD_YELLOW, EPD_BLACK);
        return c.ascii();
    };
    const auto by_hand = [&](int x_one, int x_three) {
        Canvas c(100, 44);
        Gui_ClearWindows(5, 2, 95, 2 + block.Height, EPD_YELLOW);
        Gui_Draw_Text(uint16_t(x_one), 2, "one", f.get(), BG_TRANSPARENT, EPD_BLACK);
        Gui_Draw_Text(uint16_t(x_three), uint16_t(2 + Gui_Font_Line_Spacing(f.get())), "three",
                      f.get(), BG_TRANSPARENT, EPD_BLACK);
        return c.ascii();
    };
    const int one = block.Lines[0].Width, three = block.Lines[1].Width;
    EXPECT_EQ(drawn(TEXT_ALIGN_LEFT), by_hand(5, 5));
    EXPECT_EQ(drawn(TEXT_ALIGN_CENTER), by_hand(5 + (90 - one) / 2, 5 + (90 - three) / 2));
    EXPECT_EQ(drawn(TEXT_ALIGN_RIGHT), by_hand(95 - one, 95 - three));
}

TEST(MissingCharacters, AreNamedOnceEachInOrder) {
    Font f = open_font("DejaVu Sans", 16);
    // Plane 15 is for private use, which no font here has; a joiner draws nothing of its own.
    EXPECT_EQ(Gui_Missing_Characters("a\U000F0001 b\U000F0000\u200D\U000F0001\n", f.get()),
              (std::vector<uint32_t>{0xF0001, 0xF0000}));
    EXPECT_EQ(Gui_Missing_Characters("Grüße, 23 °C", f.get()), std::vector<uint32_t>{});
}

struct HintCase {
    const char* name;
    uint32_t ch;
    const char* script;
    const char* package;
};

void PrintTo(const HintCase& c, std::ostream* os) {
    *os << c.name;
}

class ScriptHint : public testing::TestWithParam<HintCase> {};

TEST_P(ScriptHint, NamesThePackageWithFontsForIt) {
    const HintCase& c = GetParam();
    const GuiScriptHint hint = Gui_Script_Hint(c.ch);
    EXPECT_EQ(hint.Script == nullptr ? std::string("-") : hint.Script,
              c.script == nullptr ? std::string("-") : c.script);
    EXPECT_EQ(hint.Package == nullptr ? std::string("-") : hint.Package,
              c.package == nullptr ? std::string("-") : c.package);
}

INSTANTIATE_TEST_SUITE_P(Characters, ScriptHint,
                         testing::Values(HintCase{"Hangul", 0xD55C, "Hangul", "fonts-noto-cjk"},
                                         HintCase{"Han", 0x4E2D, "Han", "fonts-noto-cjk"},
                                         HintCase{"Kana", 0x30AB, "Katakana", "fonts-noto-cjk"},
                                         HintCase{"Thai", 0x0E01, "Thai", "fonts-thai-tlwg"},
                                         HintCase{"Devanagari", 0x0915, "Devanagari",
                                                  "fonts-noto-core"},
                                         HintCase{"Emoji", 0x1F600, "emoji", "fonts-symbola"},
                                         HintCase{"PrivateUse", 0xF0000, "private use", nullptr},
                                         HintCase{"Latin", 'A', nullptr, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
