// epd-convert: turns a PNG, JPEG or WebP picture into the panel's stored picture format, as raw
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

#include "epaper29_version.h"
#include "pipeline.h"
#include "stop_signals.h"

namespace {

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: epd-convert [OPTIONS] INPUT OUTPUT\n"
                 "  INPUT                 a PNG, JPEG or WebP picture\n"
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

// The size test comes first because the subtraction is unsigned and would wrap for a string
// shorter than the tail. For "a.cpp" and ".cpp" the comparison starts at position 1. Case counts,
// so "A.BIN" does not end with ".bin".
bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Returns the status as well as printing, so that a check in run() can report and leave in one
// statement.
int fail(const std::string& what, const std::string& problem) {
    std::fprintf(stderr, "epd-convert: %s: %s\n", what.c_str(), problem.c_str());
    return 2;
}

// Checks everything that can be judged from the arguments before converting, and builds every
// output in memory before the first is written. Exceptions it does not catch itself, such as a
// failed allocation, go on to main() and become status 1.
int run(int argc, char** argv) {
    std::string name = "gImage_1";
    bool named = false;
    std::string preview;
    epdconv::CommandLine line;
    try {
        // The parser gets the addresses of these locals. The flag beside the name tells an
        // explicit --name gImage_1 from the untouched default, which the text alone could not.
        line = epdconv::parse_command_line(argc, argv,
                                           {{"--name", &name, &named}, {"--preview", &preview}});
        if (line.help) {
            usage(stdout);
            return 0;
        }
        if (line.version) {
            std::printf("epd-convert %s\n", EPAPER29_VERSION);
            return 0;
        }
        // Thrown inside the try so that it ends with the same pointer to --help as the parser's
        // own complaints. Index 2 is the first file too many.
        if (line.files.size() > 2) {
            throw epdconv::BadInput("one input and one output, not also " + line.files[2]);
        }
    } catch (const epdconv::BadInput& e) {
        std::fprintf(stderr, "epd-convert: %s (see epd-convert --help)\n", e.what());
        return 2;
    }
    // Only none or one can get here as a wrong count, since more than two has thrown above.
    // Indexing files[0] and files[1] below relies on this check.
    if (line.files.size() != 2) {
        std::fprintf(stderr, "epd-convert: %s (see epd-convert --help)\n",
                     line.files.empty() ? "needs an input picture and an output file"
                                        : "needs an output file after the input");
        return 2;
    }
    const epdconv::Options& options = line.options;
    const std::vector<std::string>& files = line.files;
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
    // A .bin output has no place for a name, so one given is refused rather than silently dropped.
    if (named && !source) {
        return fail("--name", "names the array of a .cpp output, not of " + output);
    }

    std::vector<std::uint8_t> stored;
    bool landscape = false;
    try {
        // The orientation comes back beside the bytes because the preview needs it later.
        stored = epdconv::convert_file(input, options, &landscape);
    } catch (const epdconv::FileError& e) {
        std::fprintf(stderr, "epd-convert: %s\n", e.what());
        return 2;
    } catch (const epdconv::BadInput& e) {
        return fail(input, e.what());
    }

    std::vector<epdconv::Output> outputs;
    if (source) {
        const std::string text = epdconv::cpp_source(stored, name);
        // Copied by iterators, so the file ends with the text's last character and no terminating
        // null.
        outputs.push_back({output, {text.begin(), text.end()}});
    } else {
        outputs.push_back({output, stored});
    }
    if (!preview.empty()) {
        // Drawn from the stored bytes, not from the input picture, so it shows what the output
        // holds.
        outputs.push_back(
            {preview, epdconv::preview_png(stored, landscape, epdconv::inks_of(options))});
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
    // Registered before the signals are caught, so that a caught signal finds the clean-up already
    // in place.
    epdcli::on_stop(epdconv::remove_temporaries);
    epdcli::catch_stop_signals(epdcli::StopMode::AtOnce);
    // Nothing ends in an abort: what is not the input's fault is one line and status 1.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        // This handler must stay ahead of the next one: bad_alloc is itself a std::exception and
        // would be caught there.
        std::fprintf(stderr, "epd-convert: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "epd-convert: %s\n", e.what());
    }
    return 1;
}
