// epd-show: shows one picture on the panel in one full cycle (bring-up, initialise, upload and
// refresh, deep sleep). A PNG, JPEG or WebP is converted as epd-convert converts it, with the same
// options; a .bin is taken as a stored picture as it is.
//
// Exit status: 0 shown, 1 the panel could not be brought up or never answered (with the same
// messages and hints as the demo), 2 bad input or usage (the panel is not touched). With
// --preview it writes what it would show instead, and leaves the panel alone.
#include <cctype>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "2in9_epd.h"
#include "command_messages.h"
#include "epaper29_version.h"
#include "panel_hints.h"
#include "pipeline.h"
#include "stop_signals.h"

namespace {

void usage(FILE* to) {
    std::fprintf(
        to,
        "usage: epd-show [OPTIONS] FILE\n"
        "  FILE                  a PNG, JPEG or WebP picture, or a stored picture FILE.bin\n"
        "options for a picture (none applies to a .bin):\n"
        "%s"
        "  --preview FILE.png    write what the panel would show, and leave the\n"
        "                        panel alone\n"
        "%s"
        "  -h, --help            this text\n"
        "  --version             the version\n",
        epdconv::kOptionsHelp, epdcli::kVerboseHelp);
}

bool is_stored(const std::string& path) {
    if (path.size() < 4) {
        return false;
    }
    std::string tail = path.substr(path.size() - 4);
    for (char& ch : tail) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return tail == ".bin";
}

bool ends_with_png(const std::string& path) {
    return path.size() >= 4 && path.compare(path.size() - 4, 4, ".png") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    epdcli::messages_on_stderr(epdcli::take_verbose(argc, argv));
    epdcli::on_stop(epdconv::remove_temporaries);
    std::string preview;
    epdconv::CommandLine line;
    try {
        line = epdconv::parse_command_line(argc, argv, {{"--preview", &preview}});
        if (line.help) {
            usage(stdout);
            return 0;
        }
        if (line.version) {
            std::printf("epd-show %s\n", EPAPER29_VERSION);
            return 0;
        }
        if (line.files.size() > 1) {
            throw epdconv::BadInput("one picture at a time, not also " + line.files[1]);
        }
    } catch (const epdconv::BadInput& e) {
        std::fprintf(stderr, "epd-show: %s (see epd-show --help)\n", e.what());
        return 2;
    }
    if (line.files.empty()) {
        std::fprintf(stderr, "epd-show: needs a picture to show (see epd-show --help)\n");
        return 2;
    }
    const std::string& file = line.files[0];
    const std::string& conversion_option = line.first_conversion_option;
    const epdconv::Options& options = line.options;
    if (is_stored(file) && !conversion_option.empty()) {
        std::fprintf(
            stderr,
            "epd-show: %s: %s is for a PNG, JPEG or WebP; a .bin is shown as it is stored\n",
            file.c_str(), conversion_option.c_str());
        return 2;
    }
    if (!preview.empty() && !ends_with_png(preview)) {
        std::fprintf(stderr, "epd-show: %s: the preview is a PNG: name it .png\n", preview.c_str());
        return 2;
    }

    std::vector<std::uint8_t> stored;
    bool landscape = false;
    try {
        stored = is_stored(file) ? epdconv::load_stored(file)
                                 : epdconv::convert_file(file, options, &landscape);
    } catch (const epdconv::FileError& e) {
        std::fprintf(stderr, "epd-show: %s\n", e.what());
        return 2;
    } catch (const epdconv::BadInput& e) {
        std::fprintf(stderr, "epd-show: %s: %s\n", file.c_str(), e.what());
        return 2;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "epd-show: %s: out of memory\n", file.c_str());
        return 1;
    }
    if (!preview.empty()) {
        epdcli::catch_stop_signals(epdcli::StopMode::AtOnce);
        std::string error;
        if (!epdconv::write_outputs(
                {{preview, epdconv::preview_png(stored, landscape, epdconv::inks_of(options))}},
                error)) {
            std::fprintf(stderr, "epd-show: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }

    return show_stored_picture("epd-show", stored.data(), ("showing " + file).c_str());
}
