// epd-text: lines of text in an outline font on the panel, for scripts and cron jobs, or into
// the files epd-convert writes (the stored picture as .bin or C++ source, and a preview).
// Lines wrap to the panel, and text that does not fit at a size that can be read is refused,
// never cut.
//
// Exit status: 0 done, 2 bad input or usage, text that does not fit (nothing written, the panel
// not touched), 1 an
// output could not be written, or the panel could not be brought up or never answered (with
// the same messages and hints as the demo).
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "2in9_epd.h"
#include "command_messages.h"
#include "epaper29_version.h"
#include "epd_convert.h"
#include "epd_gui.h"
#include "epd_text.h"
#include "text_card.h"
#include "panel_hints.h"
#include "stop_signals.h"

namespace {

using epdtext::kDefaultFont;
using epdtext::kDefaultMargin;
using epdtext::kDefaultMinSize;

void usage(FILE* to) {
    // The arguments follow the placeholders in order: the font, the three numbers, then the help
    // for verbose output. The braces give %u exactly the unsigned it expects.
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
                 "%s"
                 "  -h, --help            this text\n"
                 "  --version             the version\n"
                 "Text that does not fit, and empty text, are refused with status 2.\n",
                 kDefaultFont, unsigned{TEXT_MAX_SIZE}, unsigned{kDefaultMinSize},
                 unsigned{kDefaultMargin}, epdcli::kVerboseHelp);
}

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// What epd-text draws, and where it puts it.
struct Request : epdtext::Text {
    // Empty when no stored picture is asked for; the ending picks between raw bytes and C++
    // source.
    std::string out;
    // Used, and checked, only when `out` is C++ source.
    std::string name = "gImage_1";
    std::string preview;
};

// Reads the arguments in one pass and checks the outputs afterwards, so the order of options does
// not matter and a repeated option keeps its last value. Each argument that is no option becomes
// one entry in `lines`, in the order given. Throws epd::BadInput at the first fault, before
// anything is drawn or written.
Request parse(int argc, char** argv) {
    Request r;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An empty argument and a lone dash are text too, so "" between two others keeps its place
        // as a line of its own. After `--` everything is text, even what looks like an option.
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
        // Keep this list and the chain below in step: an option added only here would reach the
        // last else and be stored as the preview's name.
        const bool takes_value = arg == "--font" || arg == "--size" || arg == "--min-size" ||
                                 arg == "--margin" || arg == "--color" || arg == "--background" ||
                                 arg == "--align" || arg == "--out" || arg == "--name" ||
                                 arg == "--preview";
        if (!takes_value) {
            throw epd::BadInput("unknown option " + arg);
        }
        if (i + 1 >= argc) {
            throw epd::BadInput(arg + " needs a value");
        }
        // The next argument is taken whatever it looks like: `--font --smooth` asks for a font
        // called --smooth and does not switch smoothing on. The increment also keeps the loop from
        // reading the value again as text.
        const std::string v = argv[++i];
        if (arg == "--font") {
            r.font = v;
        } else if (arg == "--size") {
            r.size = epdtext::parse_size(arg, v);
        } else if (arg == "--min-size") {
            r.min_size = epdtext::parse_size(arg, v);
        } else if (arg == "--margin") {
            r.margin = epdtext::parse_margin(arg, v);
        } else if (arg == "--color") {
            r.color = epdtext::parse_color(arg, v);
        } else if (arg == "--background") {
            r.background = epdtext::parse_background(arg, v);
        } else if (arg == "--align") {
            r.align = epdtext::parse_align(arg, v);
        } else if (arg == "--out") {
            r.out = v;
        } else if (arg == "--name") {
            r.name = v;
        } else {
            r.preview = v;
        }
    }
    if (r.lines.empty()) {
        throw epd::BadInput("no text: give each line as an argument");
    }
    // False for an empty `out` as well, so without --out neither the check of the ending nor that
    // of the array's name applies.
    const bool source =
        ends_with(r.out, ".cpp") || ends_with(r.out, ".cc") || ends_with(r.out, ".cxx");
    if (!r.out.empty() && !source && !ends_with(r.out, ".bin")) {
        throw epd::BadInput(r.out + ": unknown kind of output: name it .bin or .cpp");
    }
    if (!r.preview.empty() && !ends_with(r.preview, ".png")) {
        throw epd::BadInput(r.preview + ": the preview is a PNG: name it .png");
    }
    // With a .bin output the name goes unused, so a bad one is let through there.
    if (source && !epdconv::valid_name(r.name)) {
        throw epd::BadInput(r.name + ": not a C++ name for --name");
    }
    return r;
}

// Stages each requested output first and commits them together at the end, so a preview that
// cannot be staged returns before the stored picture is committed either. Returns the exit status:
// 0, or 1 after a line on standard error.
int write_files(const Request& r, const std::vector<uint8_t>& stored) {
    epdconv::OutputSet out;
    std::string error;
    std::string failed;
    if (!r.out.empty()) {
        // The lambda is called on the spot: the C++ source is built only when the output is not a
        // .bin, and its text lives until stage() has returned.
        const bool ok =
            ends_with(r.out, ".bin") ? out.stage(r.out, stored.data(), stored.size(), error) : [&] {
                const std::string text = epdconv::cpp_source(stored, r.name, "epd-text");
                return out.stage(r.out, text.data(), text.size(), error);
            }();
        if (!ok) {
            failed = r.out;
        }
    }
    // Skipped once the first output has failed, so that `error` still holds the reason that
    // belongs to the name in `failed`.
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
    // Reached only with everything staged. No single file is to blame here as far as this function
    // knows, so the message is printed without a name in front.
    if (!out.commit(error)) {
        std::fprintf(stderr, "epd-text: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    epdcli::messages_on_stderr(epdcli::take_verbose(argc, argv));
    epdcli::on_stop(epdconv::remove_temporaries);
    // Looked for before parse() runs, so help and version are answered even when other arguments
    // are wrong: `--size 0 --help` prints the help with status 0. The scan stops at `--`, which
    // lets the words after it, such as --help, be shown as text.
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
    std::vector<uint8_t> stored;
    Request r;
    // Parsing and rendering share one handler, so a bad option and a text that render() refuses
    // both end in status 2, before any file is written or the panel is used.
    try {
        r = parse(argc, argv);
        // The request is passed as its epdtext::Text part: the output names play no role in the
        // drawing.
        epdtext::Rendered rendered = epdtext::render(r);
        // The font note and the lines in `missing` are only remarks on standard error; the run
        // goes on and its status does not change.
        if (!rendered.font_note.empty()) {
            std::fprintf(stderr, "epd-text: %s\n", rendered.font_note.c_str());
        }
        for (const std::string& line : rendered.missing) {
            std::fprintf(stderr, "epd-text: %s\n", line.c_str());
        }
        stored = std::move(rendered.stored);
    } catch (const epd::BadInput& e) {
        std::fprintf(stderr, "epd-text: %s (see epd-text --help)\n", e.what());
        return 2;
    }
    // Either output option is enough to keep the picture off the panel. From here a stop signal
    // may end the program at once, since only files are at stake and no refresh can be
    // interrupted.
    if (!r.out.empty() || !r.preview.empty()) {
        epdcli::catch_stop_signals(epdcli::StopMode::AtOnce);
        return write_files(r, stored);
    }
    // The status of the panel run becomes the program's own.
    return show_stored_picture("epd-text", stored.data(), "showing the text");
}
