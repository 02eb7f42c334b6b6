// epd-text: lines of text in an outline font on the panel, for scripts and cron jobs, or into
// the files epd-convert writes (the stored picture as .bin or C++ source, and a preview).
//
// Exit status: 0 done, 2 bad input or usage (nothing written, the panel not touched), 1 an
// output could not be written, or the panel could not be brought up or never answered (with
// the same messages and hints as the demo).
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
#include "stop_signals.h"

namespace {

constexpr const char* kDefaultFont = "DejaVu Sans";

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: epd-text [OPTIONS] TEXT...\n"
                 "  TEXT                  one line each, in UTF-8, from the top of the panel\n"
                 "options:\n"
                 "  --font NAME|FILE      a fontconfig name or a font file (default %s)\n"
                 "  --size PX             pixels to the em, 1 to %u (default: the largest at\n"
                 "                        which every line fits across the panel and all of\n"
                 "                        them down it)\n"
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
                 "  --version             the version\n",
                 kDefaultFont, unsigned{TEXT_MAX_SIZE});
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

enum class Align { Left, Center, Right };

struct Request {
    std::string font = kDefaultFont;
    uint16_t size = 0;  // 0: fit
    uint16_t color = EPD_BLACK;
    uint16_t background = EPD_WHITE;
    bool landscape = false;
    Align align = Align::Left;
    uint8_t render = TEXT_CRISP;
    std::string out;
    std::string name = "gImage_1";
    std::string preview;
    std::vector<std::string> lines;
};

uint16_t parse_size(const std::string& v) {
    unsigned long n = 0;
    if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
        (n = std::stoul(v)) == 0 || n > TEXT_MAX_SIZE) {
        throw epdconv::BadInput("--size " + v + ": a whole number of pixels from 1 to " +
                                std::to_string(TEXT_MAX_SIZE));
    }
    return static_cast<uint16_t>(n);
}

Request parse(int argc, char** argv) {
    Request r;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
            r.lines.push_back(arg);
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
        const bool takes_value = arg == "--font" || arg == "--size" || arg == "--color" ||
                                 arg == "--background" || arg == "--align" || arg == "--out" ||
                                 arg == "--name" || arg == "--preview";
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
            r.size = parse_size(v);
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
                r.align = Align::Left;
            } else if (v == "center" || v == "centre") {
                r.align = Align::Center;
            } else if (v == "right") {
                r.align = Align::Right;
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
    if (r.lines.empty()) {
        throw epdconv::BadInput("no text: give each line as an argument");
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

bool fits(const Request& r, GuiOutlineFont* f, unsigned width, unsigned height) {
    for (const std::string& line : r.lines) {
        if (Gui_Measure_Text(line.c_str(), f).Width > width) {
            return false;
        }
    }
    const unsigned last = Gui_Measure_Text("", f).Height;
    return Gui_Font_Line_Spacing(f) * (r.lines.size() - 1) + last <= height;
}

// The largest size at which every line fits across and all of them down. Widths grow with the
// size all but for hinting's rounding, so a binary search lands on the edge, then steps back
// past any size that rounds wider.
Font fitted_font(const Request& r, unsigned width, unsigned height) {
    // Open through the search, so that fontconfig's configuration is loaded once for it.
    const Font first = open_font(r, 1);
    uint16_t lo = 1, hi = TEXT_MAX_SIZE;
    while (lo < hi) {
        const auto mid = static_cast<uint16_t>((lo + hi + 1) / 2);
        if (fits(r, open_font(r, mid).get(), width, height)) {
            lo = mid;
        } else {
            hi = static_cast<uint16_t>(mid - 1);
        }
    }
    Font f = open_font(r, lo);
    while (lo > 1 && !fits(r, f.get(), width, height)) {
        f = open_font(r, --lo);
    }
    return f;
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
        Font font = r.size != 0 ? open_font(r, r.size) : fitted_font(r, Image.Width, Image.Height);
        if (r.font.find('/') == std::string::npos &&
            Gui_Font_Family(font.get()) != std::string_view(r.font.substr(0, r.font.find(':')))) {
            // A generic name: say what fontconfig took for it.
            std::fprintf(stderr, "epd-text: %s is %s (%s)\n", r.font.c_str(),
                         Gui_Font_Family(font.get()), Gui_Font_File(font.get()));
        }
        uint16_t y = 0;
        for (const std::string& line : r.lines) {
            const uint16_t width = Gui_Measure_Text(line.c_str(), font.get()).Width;
            const int room = Image.Width - width;
            const int x = r.align == Align::Left ? 0 : r.align == Align::Center ? room / 2 : room;
            // A line wider than the panel starts at its left edge and is cut at the right.
            Gui_Draw_Text(static_cast<uint16_t>(std::max(x, 0)), y, line.c_str(), font.get(),
                          BG_TRANSPARENT, r.color);
            y = static_cast<uint16_t>(y + Gui_Font_Line_Spacing(font.get()));
        }
        stored = stored_picture(frame);
    } catch (const epdconv::BadInput& e) {
        std::fprintf(stderr, "epd-text: %s (see epd-text --help)\n", e.what());
        return 2;
    }
    if (!r.out.empty() || !r.preview.empty()) {
        epdcli::catch_stop_signals(epdcli::StopMode::AtOnce);
        return write_files(r, stored);
    }
    return show_stored_picture("epd-text", stored.data(), "showing the text");
}
