#include "text_card.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>

#include "2in9_epd.h"
#include "bad_input.h"

namespace epdtext {

namespace {

using Font = std::unique_ptr<GuiOutlineFont, GuiFontCloser>;

// The text to lay out: the lines, one after another.
struct Job {
    const Text& t;
    std::string text;
};

Font open_font(const Job& j, uint16_t size) {
    Font f(Gui_Open_Font(j.t.font.c_str(), size, j.t.render));
    if (f == nullptr) {
        throw epd::BadInput(Gui_Font_Error());
    }
    return f;
}

// The room inside the margins.
struct Room {
    uint16_t width, height;
};

GuiTextBlock lay_out(const Job& j, GuiOutlineFont* f, Room room) {
    return Gui_Lay_Out_Text(j.text.c_str(), f, room.width);
}

// Whether the wrapped text fits the room; `whole_words`: without breaking a word inside.
bool fits(const GuiTextBlock& block, Room room, bool whole_words) {
    return block.Width <= room.width && block.Height <= room.height &&
           !(whole_words && block.BrokeWords);
}

// The largest size from `least` to `most` at which the wrapped text fits, or 0 when it does
// not at `least`. Wrapped text grows with the size all but for hinting's rounding and for where
// the lines happen to break, so a binary search lands on an edge of it.
uint16_t largest_fitting(const Job& j, Room room, uint16_t least, uint16_t most, bool whole_words) {
    // Open through the search, so that fontconfig's configuration is loaded once for it.
    const Font first = open_font(j, least);
    if (!fits(lay_out(j, first.get(), room), room, whole_words)) {
        return 0;
    }
    uint16_t lo = least, hi = most;
    while (lo < hi) {
        const auto mid = static_cast<uint16_t>((lo + hi + 1) / 2);
        if (fits(lay_out(j, open_font(j, mid).get(), room), room, whole_words)) {
            lo = mid;
        } else {
            hi = static_cast<uint16_t>(mid - 1);
        }
    }
    return lo;
}

std::string px(unsigned n) {
    return std::to_string(n) + " px";
}

// The largest size from `least` to `most` at which the text fits with its words whole, else
// the largest at which it fits with words too wide for a line broken.
uint16_t best_size(const Job& j, Room room, uint16_t least, uint16_t most) {
    if (least > most) {
        return 0;
    }
    const uint16_t whole = largest_fitting(j, room, least, most, true);
    return whole != 0 ? whole : largest_fitting(j, room, least, most, false);
}

// The font at the size asked for, or at the largest that fits; text that fits at neither is
// bad input, with the size that would do. At a size asked for, a word too wide for a line is
// broken; a size chosen breaks none where one fits without.
Font sized_font(const Job& j, Room room) {
    const Text& t = j.t;
    if (t.size != 0) {
        Font f = open_font(j, t.size);
        if (fits(lay_out(j, f.get(), room), room, false)) {
            return f;
        }
        const uint16_t best = t.size > 1 ? largest_fitting(j, room, 1, t.size - 1, false) : 0;
        throw epd::BadInput("the text does not fit at " + px(t.size) +
                            (best != 0 ? ": " + px(best) + " is the largest size at which it does"
                                       : ", nor at any size: shorten it"));
    }
    const uint16_t least = std::max<uint16_t>(t.min_size, 1);
    const uint16_t best = best_size(j, room, least, TEXT_MAX_SIZE);
    if (best == 0) {
        const uint16_t smaller = best_size(j, room, 1, least - 1);
        throw epd::BadInput(
            "the text does not fit at " + px(least) + " (--min-size) or more" +
            (smaller != 0 ? ": it would at " + px(smaller) + "; shorten it or lower --min-size"
                          : ", nor at any size: shorten it"));
    }
    return open_font(j, best);
}

// A line for each script whose characters no installed font has, with the package that has
// fonts for it where one is known.
std::vector<std::string> missing_characters(const Job& j, GuiOutlineFont* f) {
    struct Group {
        GuiScriptHint hint;
        uint32_t first;
        int more;
    };
    std::vector<Group> groups;
    for (const uint32_t ch : Gui_Missing_Characters(j.text.c_str(), f)) {
        const GuiScriptHint hint = Gui_Script_Hint(ch);
        const auto same = [&](const Group& g) {
            return g.hint.Script == hint.Script && g.hint.Package == hint.Package;
        };
        if (const auto it = std::find_if(groups.begin(), groups.end(), same); it != groups.end()) {
            ++it->more;
        } else {
            groups.push_back({hint, ch, 0});
        }
    }
    std::vector<std::string> lines;
    for (const Group& g : groups) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(g.first));
        std::string what = code;
        if (g.hint.Script != nullptr || g.more > 0) {
            what += " (";
            what += g.hint.Script != nullptr ? g.hint.Script : "";
            if (g.more > 0) {
                what += std::string(g.hint.Script != nullptr ? ", " : "") + "and " +
                        std::to_string(g.more) + " more like it";
            }
            what += ")";
        }
        std::string fix = g.hint.Package != nullptr
                              ? std::string(": the fonts of ") + g.hint.Package + " have it"
                              : "";
        if (g.hint.Script != nullptr && std::string_view(g.hint.Script) == "emoji") {
            fix += " (colour-only emoji fonts cannot be drawn)";
        }
        lines.push_back("no installed font has " + what + fix);
    }
    return lines;
}

// The frame in the panel's colour codes, turned into the stored picture's codes.
std::vector<uint8_t> stored_picture(const uint8_t* frame) {
    std::vector<uint8_t> stored(EPD_FRAME_BYTES);
    for (size_t i = 0; i < stored.size(); ++i) {
        stored[i] = Epd_Recode_Byte(frame[i], EPD_STORED_OF_PANEL);
    }
    return stored;
}

uint16_t parse_pixels(const std::string& option, const std::string& v, unsigned least,
                      unsigned most) {
    unsigned long n = 0;
    if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
        (n = std::stoul(v)) < least || n > most) {
        throw epd::BadInput(option + " " + v + ": a whole number of pixels from " +
                            std::to_string(least) + " to " + std::to_string(most));
    }
    return static_cast<uint16_t>(n);
}

uint8_t align_code(Align a) {
    return a == Align::Left     ? TEXT_ALIGN_LEFT
           : a == Align::Center ? TEXT_ALIGN_CENTER
                                : TEXT_ALIGN_RIGHT;
}

}  // namespace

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
    return parse_pixels(option, v, 1, TEXT_MAX_SIZE);
}

uint16_t parse_margin(const std::string& option, const std::string& v) {
    return parse_pixels(option, v, 0, kMaxMargin);
}

uint16_t parse_color(const std::string& option, const std::string& v) {
    const int c = ink(v);
    if (c < 0) {
        throw epd::BadInput(option + " " + v + ": black, red, yellow or white");
    }
    return static_cast<uint16_t>(c);
}

uint16_t parse_background(const std::string& option, const std::string& v) {
    const int c = v == "none" ? BG_TRANSPARENT : ink(v);
    if (c < 0) {
        throw epd::BadInput(option + " " + v + ": black, red, yellow, white or none");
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
    throw epd::BadInput(option + " " + v + ": left, center or right");
}

Fitted fit(const GuiImage& image, const Text& t) {
    Job j{t, {}};
    for (size_t i = 0; i < t.lines.size(); ++i) {
        j.text += (i != 0 ? "\n" : "") + t.lines[i];
    }
    if (t.lines.empty()) {
        throw epd::BadInput("no text");
    }
    if (j.text.find_first_not_of(" \t\r\n") == std::string::npos) {
        throw epd::BadInput("the text is empty: nothing but spaces and newlines to show");
    }
    if (t.margin > kMaxMargin || 2 * t.margin >= std::min(image.Width, image.Height)) {
        throw epd::BadInput("a margin of " + px(t.margin) + " leaves no room for text");
    }
    if (t.background != BG_TRANSPARENT) {
        Gui_Clear(image, t.background);
    }
    const Room room{static_cast<uint16_t>(image.Width - 2 * t.margin),
                    static_cast<uint16_t>(image.Height - 2 * t.margin)};
    Font font = sized_font(j, room);
    Fitted out;
    out.size = Gui_Font_Size(font.get());
    if (t.font.find('/') == std::string::npos &&
        Gui_Font_Family(font.get()) != std::string_view(t.font.substr(0, t.font.find(':')))) {
        // A generic name: say what fontconfig took for it.
        out.font_note =
            t.font + " is " + Gui_Font_Family(font.get()) + " (" + Gui_Font_File(font.get()) + ")";
    }
    out.missing = missing_characters(j, font.get());
    Gui_Draw_Text_Block(image, t.margin, t.margin, lay_out(j, font.get(), room), font.get(),
                        room.width, align_code(t.align), BG_TRANSPARENT, t.color);
    return out;
}

Rendered render(const Text& t) {
    std::vector<uint8_t> frame(EPD_FRAME_BYTES);
    GuiImage image{};
    Image_Init(image, frame.data(), EPD_WIDTH, EPD_HEIGHT, t.landscape ? ROTATE_270 : ROTATE_0,
               EPD_WHITE);
    Gui_Clear(image, EPD_WHITE);
    Fitted fitted = fit(image, t);
    return {stored_picture(frame.data()), std::move(fitted.font_note), std::move(fitted.missing)};
}

}  // namespace epdtext
