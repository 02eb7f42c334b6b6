// epd-convert: turns a PNG or JPEG picture into the panel's stored picture format, as raw
// bytes or as C++ source, with a preview of what the panel will show.
//
// Exit status: 0 done, 2 bad input or usage (nothing written), 1 an output could not be
// written or memory ran out (nothing left behind). Stopped by a signal it removes what it was
// writing and dies of the signal.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "epd_convert.h"
#include "stop_signals.h"

namespace {

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: epd-convert [OPTIONS] INPUT OUTPUT\n"
                 "  INPUT                 a PNG or JPEG picture\n"
                 "  OUTPUT                OUT.bin: the stored picture, 16,128 bytes;\n"
                 "                        OUT.cpp (.cc, .cxx): C++ source defining it\n"
                 "options:\n"
                 "%s"
                 "  --name NAME           the array's name in C++ source (default gImage_1)\n"
                 "  --preview FILE.png    also write what the panel will show\n"
                 "  -h, --help            this text\n"
                 "  --version             the version\n",
                 epdconv::kOptionsHelp);
}

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int fail(const std::string& what, const std::string& problem) {
    std::fprintf(stderr, "epd-convert: %s: %s\n", what.c_str(), problem.c_str());
    return 2;
}

int run(int argc, char** argv) {
    epdconv::Options options;
    std::string name = "gImage_1";
    bool named = false;
    std::string preview;
    std::string files[2];
    int nfiles = 0;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg = argv[i];
            if (arg == "-h" || arg == "--help") {
                usage(stdout);
                return 0;
            }
            if (arg == "--version") {
                std::printf("epd-convert %s\n", epdconv::kVersion);
                return 0;
            }
            if (epdconv::parse_option(argc, argv, i, options)) {
                continue;
            }
            if (arg == "--name" || arg == "--preview") {
                if (i + 1 >= argc) {
                    throw epdconv::BadInput(std::string(arg) + " needs a value");
                }
                (arg == "--name" ? name : preview) = argv[++i];
                named = named || arg == "--name";
            } else if (arg.size() > 1 && arg[0] == '-') {
                throw epdconv::BadInput("unknown option " + std::string(arg));
            } else if (nfiles < 2) {
                files[nfiles++] = argv[i];
            } else {
                throw epdconv::BadInput(std::string("one input and one output, not also ") +
                                        argv[i]);
            }
        }
    } catch (const epdconv::BadInput& e) {
        std::fprintf(stderr, "epd-convert: %s (see epd-convert --help)\n", e.what());
        return 2;
    }
    if (nfiles != 2) {
        std::fprintf(stderr, "epd-convert: %s (see epd-convert --help)\n",
                     nfiles == 0 ? "needs an input picture and an output file"
                                 : "needs an output file after the input");
        return 2;
    }
    const std::string& input = files[0];
    const std::string& output = files[1];
    const bool source =
        ends_with(output, ".cpp") || ends_with(output, ".cc") || ends_with(output, ".cxx");
    if (!source && !ends_with(output, ".bin")) {
        return fail(output, "unknown kind of output: name it .bin or .cpp");
    }
    if (!preview.empty() && !ends_with(preview, ".png")) {
        return fail(preview, "the preview is a PNG: name it .png");
    }
    if (source && !epdconv::valid_name(name)) {
        return fail(name, "not a C++ name for --name");
    }
    if (named && !source) {
        return fail("--name", "names the array of a .cpp output, not of " + output);
    }

    std::vector<std::uint8_t> stored;
    bool landscape = false;
    try {
        stored = epdconv::convert_file(input, options, &landscape);
    } catch (const epdconv::BadInput& e) {
        return fail(input, e.what());
    }

    std::vector<epdconv::Output> outputs;
    if (source) {
        const std::string text = epdconv::cpp_source(stored, name);
        outputs.push_back({output, {text.begin(), text.end()}});
    } else {
        outputs.push_back({output, stored});
    }
    if (!preview.empty()) {
        outputs.push_back({preview, epdconv::preview_png(stored, landscape)});
    }
    std::string error;
    if (!epdconv::write_outputs(outputs, error)) {
        std::fprintf(stderr, "epd-convert: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    epdcli::catch_stop_signals(epdcli::StopMode::AtOnce);
    // Nothing ends in an abort: what is not the input's fault is one line and status 1.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "epd-convert: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "epd-convert: %s\n", e.what());
    }
    return 1;
}
