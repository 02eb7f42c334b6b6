// epd-show: shows one picture on the panel in one full cycle (bring-up, initialise, upload and
// refresh, deep sleep). A PNG or JPEG is converted as epd-convert converts it, with the same
// options; a .bin is taken as a stored picture as it is.
//
// Exit status: 0 shown, 1 the panel could not be brought up or never answered (with the same
// messages and hints as the demo), 2 bad input or usage (the panel is not touched).
#include <cctype>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "2in9_epd.h"
#include "epd_convert.h"
#include "panel_hints.h"

namespace {

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: epd-show [OPTIONS] FILE\n"
                 "  FILE                  a PNG or JPEG picture, or a stored picture FILE.bin\n"
                 "options, for a PNG or JPEG:\n"
                 "%s"
                 "  -h, --help            this text\n"
                 "  --version             the version\n",
                 epdconv::kOptionsHelp);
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

}  // namespace

int main(int argc, char** argv) {
    epdconv::Options options;
    std::string file;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg = argv[i];
            if (arg == "-h" || arg == "--help") {
                usage(stdout);
                return 0;
            }
            if (arg == "--version") {
                std::printf("epd-show %s\n", epdconv::kVersion);
                return 0;
            }
            if (epdconv::parse_option(argc, argv, i, options)) {
                continue;
            }
            if (arg.size() > 1 && arg[0] == '-') {
                throw epdconv::BadInput("unknown option " + std::string(arg));
            }
            if (!file.empty()) {
                throw epdconv::BadInput("one picture at a time, not also " + std::string(arg));
            }
            file = arg;
        }
    } catch (const epdconv::BadInput& e) {
        std::fprintf(stderr, "epd-show: %s (see epd-show --help)\n", e.what());
        return 2;
    }
    if (file.empty()) {
        usage(stderr);
        return 2;
    }

    std::vector<std::uint8_t> stored;
    try {
        stored =
            is_stored(file) ? epdconv::load_stored(file) : epdconv::convert_file(file, options);
    } catch (const epdconv::BadInput& e) {
        std::fprintf(stderr, "epd-show: %s: %s\n", file.c_str(), e.what());
        return 2;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "epd-show: %s: out of memory\n", file.c_str());
        return 1;
    }

    return show_stored_picture("epd-show", stored.data(), ("showing " + file).c_str());
}
