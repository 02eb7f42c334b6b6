/*
 * Checks the values of text options and draws lines of text into a stored picture. render() sets
 * up the shared Image over a static frame, opens the font at the given size or searches for one
 * with fitted_font(), draws line by line, and recodes the frame into a vector of its own. The
 * Image must be set up before the search, which takes its limits from it. Bad values and fonts
 * that do not open leave as epdconv::BadInput.
 */
#include "text_render.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "2in9_epd.h"
#include "epd_convert.h"

namespace epdtext {

namespace {

using Font = std::unique_ptr<GuiOutlineFont, GuiFontCloser>;

// The returned handle closes its font when it goes, so each size tried in the search is released
// before the next step.
Font open_font(const Text& t, uint16_t size) {
    Font f(Gui_Open_Font(t.font.c_str(), size, t.render));
    if (f == nullptr) {
        throw epdconv::BadInput(Gui_Font_Error());
    }
    return f;
}

bool fits(const Text& t, GuiOutlineFont* f, unsigned width, unsigned height) {
    for (const std::string& line : t.lines) {
        if (Gui_Measure_Text(line.c_str(), f).Width > width) {
            return false;
        }
    }
    const unsigned last = Gui_Measure_Text("", f).Height;
    // Spacing counts only between lines, and the last adds its own height: three lines with
    // spacing 20 and height 18 need 2 * 20 + 18 = 58. With no lines the subtraction would wrap
    // round, which is why render() refuses an empty list first.
    return Gui_Font_Line_Spacing(f) * (t.lines.size() - 1) + last <= height;
}

// The largest size at which every line fits across and all of them down. Widths grow with the
// size all but for hinting's rounding, so a binary search lands on the edge, then steps back
// past any size that rounds wider.
Font fitted_font(const Text& t, unsigned width, unsigned height) {
    // Open through the search, so that fontconfig's configuration is loaded once for it.
    const Font first = open_font(t, 1);
    uint16_t lo = 1, hi = TEXT_MAX_SIZE;
    while (lo < hi) {
        // Rounds up so that each step makes progress: with lo 4 and hi 5 it tries 5, whereas
        // rounding down would try 4 again and, if that fits, never end. Size 1 is the floor and is
        // returned even when the text does not fit at it.
        const auto mid = static_cast<uint16_t>((lo + hi + 1) / 2);
        if (fits(t, open_font(t, mid).get(), width, height)) {
            lo = mid;
        } else {
            hi = static_cast<uint16_t>(mid - 1);
        }
    }
    Font f = open_font(t, lo);
    while (lo > 1 && !fits(t, f.get(), width, height)) {
        f = open_font(t, --lo);
    }
    return f;
}

// The frame in the panel's colour codes, turned into the stored picture's codes.
std::vector<uint8_t> stored_picture(const uint8_t* frame) {
    std::vector<uint8_t> stored(EPD_FRAME_BYTES);
    for (size_t i = 0; i < stored.size(); ++i) {
        stored[i] = Epd_Recode_Byte(frame[i], EPD_STORED_OF_PANEL);
    }
    return stored;
}

}  // namespace

// Matches the exact lower-case name. The result is an int so that -1 stays apart from every 16-bit
// code.
int ink(const std::string& name) {
    const struct {
        const char* name;
        uint16_t code;
    } kInks[] = {
        {"black", EPD_BLACK}, {"white", EPD_WHITE}, {"yellow", EPD_YELLOW}, {"red", EPD_RED}};
    for (const auto& k : kInks) {
        if (name == k.name) {
            return k.code;
        }
    }
    return -1;
}

uint16_t parse_size(const std::string& option, const std::string& v) {
    unsigned long n = 0;
    // The order matters: only one to five digits reach stoul, so it can neither throw nor
    // overflow. 00012 is read as 12, while 000012 is refused for its length.
    if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
        (n = std::stoul(v)) == 0 || n > TEXT_MAX_SIZE) {
        throw epdconv::BadInput(option + " " + v + ": a whole number of pixels from 1 to " +
                                std::to_string(TEXT_MAX_SIZE));
    }
    return static_cast<uint16_t>(n);
}

uint16_t parse_color(const std::string& option, const std::string& v) {
    const int c = ink(v);
    if (c < 0) {
        throw epdconv::BadInput(option + " " + v + ": black, red, yellow or white");
    }
    return static_cast<uint16_t>(c);
}

uint16_t parse_background(const std::string& option, const std::string& v) {
    const int c = v == "none" ? BG_TRANSPARENT : ink(v);
    if (c < 0) {
        throw epdconv::BadInput(option + " " + v + ": black, red, yellow, white or none");
    }
    return static_cast<uint16_t>(c);
}

Align parse_align(const std::string& option, const std::string& v) {
    if (v == "left") {
        return Align::Left;
    }
    if (v == "center" || v == "centre") {
        return Align::Center;
    }
    if (v == "right") {
        return Align::Right;
    }
    throw epdconv::BadInput(option + " " + v + ": left, center or right");
}

Rendered render(const Text& t) {
    if (t.lines.empty()) {
        throw epdconv::BadInput("no text");
    }
    // One frame serves every call, so it is set up and cleared each time; the caller gets a
    // recoded copy that a later render does not change.
    static uint8_t frame[EPD_FRAME_BYTES];
    Image_Init(frame, EPD_WIDTH, EPD_HEIGHT, t.landscape ? ROTATE_270 : ROTATE_0, EPD_WHITE);
    Gui_Clear(t.background == BG_TRANSPARENT ? EPD_WHITE : t.background);
    Font font = t.size != 0 ? open_font(t, t.size) : fitted_font(t, Image.Width, Image.Height);
    Rendered out;
    // A name with a slash is taken as a file and gets no note. Otherwise only the part before the
    // colon is compared, so "DejaVu Serif:bold" is silent when the family opened is DejaVu Serif.
    if (t.font.find('/') == std::string::npos &&
        Gui_Font_Family(font.get()) != std::string_view(t.font.substr(0, t.font.find(':')))) {
        out.font_note =
            t.font + " is " + Gui_Font_Family(font.get()) + " (" + Gui_Font_File(font.get()) + ")";
    }
    uint16_t y = 0;
    for (const std::string& line : t.lines) {
        const uint16_t width = Gui_Measure_Text(line.c_str(), font.get()).Width;
        // Computed as int, so it goes negative for a line that is too wide. With a width of 168, a
        // line of 100 leaves 68: x is 0, 34 or 68 for left, center and right.
        const int room = Image.Width - width;
        const int x = t.align == Align::Left ? 0 : t.align == Align::Center ? room / 2 : room;
        // A line wider than the panel starts at its left edge and is cut at the right.
        Gui_Draw_Text(static_cast<uint16_t>(std::max(x, 0)), y, line.c_str(), font.get(),
                      BG_TRANSPARENT, t.color);
        y = static_cast<uint16_t>(y + Gui_Font_Line_Spacing(font.get()));
    }
    out.stored = stored_picture(frame);
    return out;
}

}  // namespace epdtext
