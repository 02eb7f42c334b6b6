// epd-show: shows one picture on the panel in one full cycle (bring-up, initialise, upload and
// refresh, deep sleep). A PNG, JPEG or WebP is converted as epd-convert converts it, with the same
// options; a .bin is taken as a stored picture as it is.
//
// Exit status: 0 shown, 1 the panel could not be brought up or never answered (with the same
// messages and hints as the demo), 2 bad input or usage (the panel is not touched, or, for a
// fault found only while the picture decodes, put back to sleep). With --preview it writes
// what it would show instead, and leaves the panel alone.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <future>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "2in9_epd.h"
#include "command_messages.h"
#include "epaper29_version.h"
#include "exit_status.h"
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

// Runs `work`: 0 when it went through; else the status, after the line on standard error.
template <typename Work>
int report_failure(const std::string& file, Work work) {
    try {
        work();
        return 0;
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
}

// The picture is converted on a thread of its own while the panel comes up and initialises,
// which is mostly waiting on the busy line: the frame's first byte goes out as soon as both are
// done. A picture that turns out bad halfway puts the panel back to sleep, and says why with
// the status it always had; a stop signal leaves the panel asleep without waiting for the
// conversion.
int show_while_converting(const std::string& file, const epdconv::Options& options) {
    epdcli::catch_stop_signals(epdcli::StopMode::AtSafePoint);
    std::vector<std::uint8_t> stored;
    std::promise<int> converted;  // the status of the conversion
    std::future<int> status = converted.get_future();
    std::thread converting([&] {
        converted.set_value(
            report_failure(file, [&] { stored = epdconv::convert_file(file, options, nullptr); }));
    });
    // Until the conversion is done, unless a stop signal comes first: then the panel is left
    // safe and the program dies of the signal, the conversion with it.
    const auto wait_for_conversion = [&] {
        while (status.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            if (EPD_StopSignal() != 0) {
                finish_panel_run("epd-show", false);
            }
        }
        converting.join();
        return status.get();
    };
    if (!EPD_GPIO_Init()) {
        // A bad picture is reported as such, as it was when nothing was brought up first.
        if (const int bad = wait_for_conversion(); bad != 0) {
            return bad;
        }
        bring_up_hint();
        return epdcli::kExitFailed;
    }
    progress_line(("showing " + file).c_str());
    const bool ready = EPD_HW_Init();
    if (EPD_StopSignal() != 0) {
        finish_panel_run("epd-show", false);
    }
    if (const int bad = wait_for_conversion(); bad != 0) {
        EPD_Shutdown();
        return bad;
    }
    return finish_panel_run("epd-show", ready && PIC_display(stored.data()) && EPD_DeepSleep());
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
    if (preview.empty() && !is_stored(file)) {
        // What the picture's header can show wrong is found before the panel is touched.
        const int status = report_failure(file, [&] { epdconv::check_file(file, options); });
        return status != 0 ? status : show_while_converting(file, options);
    }
    if (const int status = report_failure(
            file,
            [&] {
                stored = is_stored(file) ? epdconv::load_stored(file)
                                         : epdconv::convert_file(file, options, &landscape);
            });
        status != 0) {
        return status;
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
