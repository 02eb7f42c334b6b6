// epd-text: lines of text in an outline font on the panel, for scripts and cron jobs, or into
// the files epd-convert writes (the stored picture as .bin or C++ source, and a preview).
// Lines wrap to the panel, and text that does not fit at a size that can be read is refused,
// never cut.
//
// Exit status: 0 done, 2 bad input or usage, text that does not fit (nothing written, the panel
// not touched), 1 an output could not be written, or the panel could not be brought up or
// never answered (with the same messages and hints as the demo).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "2in9_epd.h"
#include "epaper29_version.h"
#include "epd_convert.h"
#include "epd_gui.h"
#include "epd_text.h"
#include "panel_hints.h"

namespace {

constexpr const char* kDefaultFont = "DejaVu Sans";
// Below 10 pixels to the em DejaVu's lower case is 5 or 6 pixels high, where the panel's
// pixels (about 0.17 mm) make it hard to read at arm's length: an estimate from the panel's
// size, not a measurement.
constexpr uint16_t kDefaultMinSize = 10;
// Clear of the panel's edges, where the frame around the glass hides the outermost pixels.
constexpr uint16_t kDefaultMargin = 4;

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: epd-text [OPTIONS] TEXT...\n"
                 "  TEXT                  UTF-8 from the top of the panel: each argument, and\n"
                 "                        each newline in one, starts a line; a line wider\n"
                 "                        than the panel wraps where a line may break\n"
                 "options:\n"
                 "  --font NAME|FILE      a fontconfig name (\"DejaVu Serif:bold\", monospace)\n"
                 "                        or a TrueType or OpenType file (default %s);\n"
                 "                        characters it lacks come from other installed fonts.\n"
                 "                        Colour-only emoji fonts have no outlines: refused\n"
                 "  --size PX             pixels to the em, 1 to %u (default: the largest at\n"
                 "                        which the wrapped text fits within the margins)\n"
                 "  --min-size PX         the smallest size the default may take (default %u)\n"
                 "  --margin PX           clear of each edge of the panel (default %u)\n"
                 "  --color INK           black, red, yellow or white (default black)\n"
                 "  --background INK|none the panel's ink behind the text (default white)\n"
                 "  --landscape           384 x 168, turned as the demo's scene is\n"
                 "  --align left|center|right  (default left)\n"
                 "  --smooth              anti-aliased glyphs thresholded to the ink, for large\n"
                 "                        sizes (default crisp, hinted one bit a pixel)\n"
                 "  --out FILE.bin|FILE.cpp   write the stored picture instead of showing it\n"
                 "  --name NAME           the array's name in C++ source (default gImage_1)\n"
                 "  --preview FILE.png    write what the panel will show instead of showing it\n"
                 "  -h, --help            this text\n"
                 "  --version             the version\n"
                 "Text that does not fit, and empty text, are refused with status 2.\n",
                 kDefaultFont, unsigned{TEXT_MAX_SIZE}, unsigned{kDefaultMinSize},
                 unsigned{kDefaultMargin});
}

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Panel colour codes by name.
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

struct Request {
    std::string font = kDefaultFont;
    uint16_t size = 0;  // 0: fit
    uint16_t min_size = kDefaultMinSize;
    uint16_t margin = kDefaultMargin;
    uint16_t color = EPD_BLACK;
    uint16_t background = EPD_WHITE;
    bool landscape = false;
    uint8_t align = TEXT_ALIGN_LEFT;
    uint8_t render = TEXT_CRISP;
    std::string out;
    std::string name = "gImage_1";
    std::string preview;
    std::string text;  // the arguments, a line each
};

// The panel is 168 pixels across at its narrowest: a margin leaves at least one of them.
constexpr uint16_t kMaxMargin = EPD_WIDTH / 2 - 1;

uint16_t parse_pixels(const std::string& option, const std::string& v, unsigned least,
                      unsigned most) {
    unsigned long n = 0;
    if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
        (n = std::stoul(v)) < least || n > most) {
        throw epdconv::BadInput(option + " " + v + ": a whole number of pixels from " +
                                std::to_string(least) + " to " + std::to_string(most));
    }
    return static_cast<uint16_t>(n);
}

Request parse(int argc, char** argv) {
    Request r;
    bool options_end = false;
    bool any_text = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
            r.text += (any_text ? "\n" : "") + arg;
            any_text = true;
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        if (arg == "--landscape") {
            r.landscape = true;
            continue;
        }
        if (arg == "--smooth") {
            r.render = TEXT_SMOOTH;
            continue;
        }
        const bool takes_value = arg == "--font" || arg == "--size" || arg == "--min-size" ||
                                 arg == "--margin" || arg == "--color" || arg == "--background" ||
                                 arg == "--align" || arg == "--out" || arg == "--name" ||
                                 arg == "--preview";
        if (!takes_value) {
            throw epdconv::BadInput("unknown option " + arg);
        }
        if (i + 1 >= argc) {
            throw epdconv::BadInput(arg + " needs a value");
        }
        const std::string v = argv[++i];
        if (arg == "--font") {
            r.font = v;
        } else if (arg == "--size") {
            r.size = parse_pixels(arg, v, 1, TEXT_MAX_SIZE);
        } else if (arg == "--min-size") {
            r.min_size = parse_pixels(arg, v, 1, TEXT_MAX_SIZE);
        } else if (arg == "--margin") {
            r.margin = parse_pixels(arg, v, 0, kMaxMargin);
        } else if (arg == "--color") {
            const int c = ink(v);
            if (c < 0) {
                throw epdconv::BadInput("--color " + v + ": black, red, yellow or white");
            }
            r.color = static_cast<uint16_t>(c);
        } else if (arg == "--background") {
            const int c = v == "none" ? BG_TRANSPARENT : ink(v);
            if (c < 0) {
                throw epdconv::BadInput("--background " + v +
                                        ": black, red, yellow, white or none");
            }
            r.background = static_cast<uint16_t>(c);
        } else if (arg == "--align") {
            if (v == "left") {
                r.align = TEXT_ALIGN_LEFT;
            } else if (v == "center" || v == "centre") {
                r.align = TEXT_ALIGN_CENTER;
            } else if (v == "right") {
                r.align = TEXT_ALIGN_RIGHT;
            } else {
                throw epdconv::BadInput("--align " + v + ": left, center or right");
            }
        } else if (arg == "--out") {
            r.out = v;
        } else if (arg == "--name") {
            r.name = v;
        } else {
            r.preview = v;
        }
    }
    if (!any_text) {
        throw epdconv::BadInput("no text: give each line as an argument");
    }
    if (r.text.find_first_not_of(" \t\r\n") == std::string::npos) {
        throw epdconv::BadInput("the text is empty: nothing but spaces and newlines to show");
    }
    const bool source =
        ends_with(r.out, ".cpp") || ends_with(r.out, ".cc") || ends_with(r.out, ".cxx");
    if (!r.out.empty() && !source && !ends_with(r.out, ".bin")) {
        throw epdconv::BadInput(r.out + ": unknown kind of output: name it .bin or .cpp");
    }
    if (!r.preview.empty() && !ends_with(r.preview, ".png")) {
        throw epdconv::BadInput(r.preview + ": the preview is a PNG: name it .png");
    }
    if (source && !epdconv::valid_name(r.name)) {
        throw epdconv::BadInput(r.name + ": not a C++ name for --name");
    }
    return r;
}

using Font = std::unique_ptr<GuiOutlineFont, GuiFontCloser>;

Font open_font(const Request& r, uint16_t size) {
    Font f(Gui_Open_Font(r.font.c_str(), size, r.render));
    if (f == nullptr) {
        throw epdconv::BadInput(Gui_Font_Error());
    }
    return f;
}

// The room inside the margins.
struct Room {
    uint16_t width, height;
};

GuiTextBlock lay_out(const Request& r, GuiOutlineFont* f, Room room) {
    return Gui_Lay_Out_Text(r.text.c_str(), f, room.width);
}

// Whether the wrapped text fits the room; `whole_words`: without breaking a word inside.
bool fits(const GuiTextBlock& block, Room room, bool whole_words) {
    return block.Width <= room.width && block.Height <= room.height &&
           !(whole_words && block.BrokeWords);
}

// The largest size from `least` to `most` at which the wrapped text fits, or 0 when it does
// not at `least`. Wrapped text grows with the size all but for hinting's rounding and for where
// the lines happen to break, so a binary search lands on an edge of it.
uint16_t largest_fitting(const Request& r, Room room, uint16_t least, uint16_t most,
                         bool whole_words) {
    // Open through the search, so that fontconfig's configuration is loaded once for it.
    const Font first = open_font(r, least);
    if (!fits(lay_out(r, first.get(), room), room, whole_words)) {
        return 0;
    }
    uint16_t lo = least, hi = most;
    while (lo < hi) {
        const auto mid = static_cast<uint16_t>((lo + hi + 1) / 2);
        if (fits(lay_out(r, open_font(r, mid).get(), room), room, whole_words)) {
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
uint16_t best_size(const Request& r, Room room, uint16_t least, uint16_t most) {
    if (least > most) {
        return 0;
    }
    const uint16_t whole = largest_fitting(r, room, least, most, true);
    return whole != 0 ? whole : largest_fitting(r, room, least, most, false);
}

// The font at the size asked for, or at the largest that fits; text that fits at neither is
// bad input, with the size that would do. At a size asked for, a word too wide for a line is
// broken; a size chosen breaks none where one fits without.
Font sized_font(const Request& r, Room room) {
    if (r.size != 0) {
        Font f = open_font(r, r.size);
        if (fits(lay_out(r, f.get(), room), room, false)) {
            return f;
        }
        const uint16_t best = r.size > 1 ? largest_fitting(r, room, 1, r.size - 1, false) : 0;
        throw epdconv::BadInput("the text does not fit at " + px(r.size) +
                                (best != 0
                                     ? ": " + px(best) + " is the largest size at which it does"
                                     : ", nor at any size: shorten it"));
    }
    const uint16_t best = best_size(r, room, r.min_size, TEXT_MAX_SIZE);
    if (best == 0) {
        const uint16_t smaller = best_size(r, room, 1, r.min_size - 1);
        throw epdconv::BadInput(
            "the text does not fit at " + px(r.min_size) + " (--min-size) or more" +
            (smaller != 0 ? ": it would at " + px(smaller) + "; shorten it or lower --min-size"
                          : ", nor at any size: shorten it"));
    }
    return open_font(r, best);
}

// One line on standard error for each script whose characters no installed font has, with the
// package that has fonts for it where one is known. They are drawn as the font's missing-glyph
// box.
void report_missing(const Request& r, GuiOutlineFont* f) {
    struct Group {
        GuiScriptHint hint;
        uint32_t first;
        int more;
    };
    std::vector<Group> groups;
    for (const uint32_t ch : Gui_Missing_Characters(r.text.c_str(), f)) {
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
        std::fprintf(stderr, "epd-text: no installed font has %s%s\n", what.c_str(), fix.c_str());
    }
}

// The frame in the panel's colour codes, turned into the stored picture's codes.
std::vector<uint8_t> stored_picture(const uint8_t* frame) {
    std::vector<uint8_t> stored(EPD_FRAME_BYTES);
    for (size_t i = 0; i < stored.size(); ++i) {
        uint8_t out = 0;
        for (int shift = 6; shift >= 0; shift -= 2) {
            // Panel 0 black, 1 white, 2 yellow, 3 red; stored 3 black, 0 white, 1 yellow, 2 red.
            const unsigned panel = (frame[i] >> shift) & 3u;
            out |= static_cast<uint8_t>(((panel + 3u) & 3u) << shift);
        }
        stored[i] = out;
    }
    return stored;
}

int write_files(const Request& r, const std::vector<uint8_t>& stored) {
    epdconv::OutputSet out;
    std::string error;
    std::string failed;
    if (!r.out.empty()) {
        const bool ok =
            ends_with(r.out, ".bin") ? out.stage(r.out, stored.data(), stored.size(), error) : [&] {
                const std::string text = epdconv::cpp_source(stored, r.name);
                return out.stage(r.out, text.data(), text.size(), error);
            }();
        if (!ok) {
            failed = r.out;
        }
    }
    if (failed.empty() && !r.preview.empty()) {
        const std::vector<uint8_t> png = epdconv::preview_png(stored, r.landscape);
        if (!out.stage(r.preview, png.data(), png.size(), error)) {
            failed = r.preview;
        }
    }
    if (!failed.empty()) {
        std::fprintf(stderr, "epd-text: %s: %s\n", failed.c_str(), error.c_str());
        return 1;
    }
    if (!out.commit(error)) {
        std::fprintf(stderr, "epd-text: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            break;
        }
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("epd-text %s\n", EPAPER29_VERSION);
            return 0;
        }
    }
    static uint8_t frame[EPD_FRAME_BYTES];
    std::vector<uint8_t> stored;
    Request r;
    try {
        r = parse(argc, argv);
        Image_Init(frame, EPD_WIDTH, EPD_HEIGHT, r.landscape ? ROTATE_270 : ROTATE_0, EPD_WHITE);
        Gui_Clear(r.background == BG_TRANSPARENT ? EPD_WHITE : r.background);
        const Room room{static_cast<uint16_t>(Image.Width - 2 * r.margin),
                        static_cast<uint16_t>(Image.Height - 2 * r.margin)};
        Font font = sized_font(r, room);
        if (r.font.find('/') == std::string::npos &&
            Gui_Font_Family(font.get()) != std::string_view(r.font.substr(0, r.font.find(':')))) {
            // A generic name: say what fontconfig took for it.
            std::fprintf(stderr, "epd-text: %s is %s (%s)\n", r.font.c_str(),
                         Gui_Font_Family(font.get()), Gui_Font_File(font.get()));
        }
        report_missing(r, font.get());
        Gui_Draw_Text_Block(r.margin, r.margin, lay_out(r, font.get(), room), font.get(),
                            room.width, r.align, BG_TRANSPARENT, r.color);
        stored = stored_picture(frame);
    } catch (const epdconv::BadInput& e) {
        std::fprintf(stderr, "epd-text: %s (see epd-text --help)\n", e.what());
        return 2;
    }
    if (!r.out.empty() || !r.preview.empty()) {
        return write_files(r, stored);
    }
    return show_stored_picture("epd-text", stored.data(), "showing the text");
}
