// epd-serve: the panel as a small service. It owns the panel while it runs, shows the pictures
// and texts sent to its API or its page one at a time, no sooner than --min-interval after the
// refresh before, and keeps what is shown in --state-dir across restarts. With --config it
// also shows the playlists of that file on their schedules. With --mqtt it takes pictures and
// commands from an MQTT broker too, and keeps the broker told of the state (mqtt.h).
//
// With --once it shows what the playlists have due now and ends, its worker, server and bridge
// never started.
//
// Exit status: 2 bad usage (one line; the panel is not touched), 1 the board, the panel or the
// address to listen on failed (with --once: the refresh or the entry due). SIGTERM, SIGINT or
// SIGHUP finishes the refresh under way, puts the panel to sleep and ends the program by that
// signal; with --config, SIGHUP reads the configuration again instead.
//
// main reads the options into one value, hands them to the Application, which owns every part
// of the service, and keeps what is the process's: the signals, the panel and the exit.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "application.h"
#include "command_messages.h"
#include "discovery.h"
#include "epaper29.hpp"
#include "epaper29_version.h"
#include "epd_convert.h"
#include "mqtt.h"
#include "options.h"
#include "panel_hints.h"
#include "pipeline.h"
#include "stop_signals.h"

namespace {

// ---- Stopping -----------------------------------------------------------------------------
// The one state of the program's own that is not the Application's: a signal's handler can
// reach nothing else. SIGTERM, SIGINT and SIGHUP only note the signal and wake the stopper, which
// ends the server and the worker: the refresh under way is finished, and destroying the Panel puts
// the panel to sleep. main() then ends the program by the same signal (epdcli::die_of_signal, which
// gives the simulated board's report first). With a configuration file SIGHUP asks the stopper to
// read it again instead, as daemons do.

volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_hup_reloads = 0;
int g_stop_pipe[2] = {-1, -1};
constexpr char kStopByte = 1;
constexpr char kReloadByte = 2;

void on_stop_signal(int sig) {
    const bool reload = sig == SIGHUP && g_hup_reloads != 0 && g_stop_signal == 0;
    if (!reload && sig != 0 && g_stop_signal != 0) {
        epdcli::quit_at_once(sig);
    }
    if (!reload && sig != 0) {
        g_stop_signal = sig;
        epdcli::announce_stop(sig);
    }
    const char byte = reload ? kReloadByte : kStopByte;
    [[maybe_unused]] const ssize_t n = write(g_stop_pipe[1], &byte, 1);
}

// Finds the points of every gamut table requests are likely to need, on a thread of its own,
// so that the first conversion with each waits on no search: the built-in palettes' for error
// diffusion (the search's are built in), and the palette folder's for both. A palette file
// that cannot be read is left to the request that names it to report.
void fill_gamut_tables(const std::string& palette_dir) {
    std::vector<std::array<epdconv::Vec3, 4>> palettes = {
        epdconv::palette(epdconv::PaletteKind::Inks), epdconv::palette(epdconv::PaletteKind::Pure)};
    std::vector<std::string> files;
    if (!palette_dir.empty()) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(palette_dir, ec)) {
            if (entry.path().extension() == ".json") {
                files.push_back(entry.path().string());
            }
        }
    }
    std::thread([palettes, files]() mutable {
        // The stop signals are for the service's own threads.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (const auto& p : palettes) {
            epdconv::fill_gamut_table(p, epdconv::Closeness::OkLab);
        }
        for (const std::string& file : files) {
            try {
                const auto p = epdconv::palette(epdconv::load_inks(file));
                epdconv::fill_gamut_table(p, epdconv::Closeness::Ciede2000);
                epdconv::fill_gamut_table(p, epdconv::Closeness::OkLab);
            } catch (const std::exception&) {
            }
        }
    }).detach();
}

bool catch_stop_signals() {
    if (pipe(g_stop_pipe) != 0) {
        return false;
    }
    epdcli::catch_stop_signals(on_stop_signal);
    // A client that goes away mid-answer is the server's to notice, not a reason to stop.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// Waits for a stop signal (or for main to let it go) and stops the worker and the server, which
// closes every client's connection.
std::thread stopper(epdserve::Application& app) {
    return std::thread([&app] {
        char byte = 0;
        for (;;) {
            const ssize_t n = read(g_stop_pipe[0], &byte, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n == 1 && byte == kReloadByte) {
                [[maybe_unused]] const auto said = app.reload();
                continue;
            }
            break;
        }
        app.stop();
    });
}

void release_stopper(std::thread& thread) {
    on_stop_signal(0);
    thread.join();
}

// ---- The panel ----------------------------------------------------------------------------

class PanelDisplay : public epdserve::Display {
   public:
    explicit PanelDisplay(epaper29::Panel& panel) : panel_(panel) {}
    void show(const std::vector<std::uint8_t>& stored) override {
        // It ends asleep between refreshes: the panel keeps its picture and draws no power.
        panel_.show_stored(epaper29::Stored(stored));
    }
    void wake() override { panel_.wake(); }
    void sleep() override { panel_.sleep(); }

   private:
    epaper29::Panel& panel_;
};

}  // namespace

int main(int argc, char** argv) {
    epdcli::messages_on_stderr(epdcli::take_verbose(argc, argv), /*failures_in_errors=*/true);
    epdcli::on_stop(epdconv::remove_temporaries);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            epdserve::print_usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("epd-serve %s\n", EPAPER29_VERSION);
            return 0;
        }
    }
    std::unique_ptr<epdserve::Application> app;
    try {
        app = std::make_unique<epdserve::Application>(epdserve::read_options(argc, argv));
        app->load_configuration();
    } catch (const epd::BadInput& e) {
        std::fprintf(stderr, "epd-serve: %s (see epd-serve --help)\n", e.what());
        return 2;
    }
    const epdserve::Options& options = app->options();
    if (options.mqtt.forget) {
        // Nothing of the panel is needed to tidy the broker.
        const std::string error = epdserve::MqttBridge::forget(options.mqtt);
        if (!error.empty()) {
            std::fprintf(stderr, "epd-serve: mqtt: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(stderr, "epd-serve: mqtt: %s removed from the broker\n",
                     epdserve::Topics(options.mqtt.node).base.c_str());
        return 0;
    }
    // Each of the server's threads would keep an arena of its own, and the memory a large
    // upload took would stay with it: the bodies and pictures (a megabyte and more) are mapped
    // for themselves and given back when freed. Left to itself, the allocator raises that
    // threshold to the largest block freed, and a thread's arena then keeps its last upload.
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);

    // Started with SIGHUP ignored (nohup), it stays ignored, and cannot read the file again.
    struct sigaction hup {};
    const bool hup_ignored = sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler == SIG_IGN;
    if (!catch_stop_signals()) {
        std::fprintf(stderr, "epd-serve: %s\n", std::strerror(errno));
        return 1;
    }
    if (!options.once) {
        fill_gamut_tables(options.intake.palette_dir);
    }
    int status = 0;
    {
        std::optional<epaper29::Panel> panel;
        try {
            panel.emplace();
        } catch (const epaper29::Error& e) {
            std::fprintf(stderr, "epd-serve: %s\nhint: %s\n", e.what(), e.cause().c_str());
            return 1;
        }
        PanelDisplay display(*panel);
        g_hup_reloads = app->has_configuration() && !options.once ? 1 : 0;
        int port = 0;
        if (options.once) {
            app->open_alone(display);
        } else {
            port = app->open(display);
        }
        bool ended = true;
        if (options.once) {
            if (g_stop_signal == 0) {
                // A stop signal makes an entry under way give way, as in the service.
                std::thread stop = stopper(*app);
                status = app->once();
                release_stopper(stop);
            }
        } else if (port < 0) {
            std::fprintf(stderr, "epd-serve: cannot listen on %s:%d: %s\n", options.host.c_str(),
                         options.port,
                         errno == EADDRINUSE ? "another program (another epd-serve?) listens there"
                         : errno != 0        ? std::strerror(errno)
                                             : "no such address");
            status = 1;
        } else if (g_stop_signal == 0) {
            if (app->has_configuration() && hup_ignored) {
                std::fprintf(stderr,
                             "epd-serve: SIGHUP is ignored (nohup?): %s is read again by the "
                             "page's button or POST /api/playlist/reload\n",
                             options.config.c_str());
            }
            const bool v6 = options.host.find(':') != std::string::npos;
            std::fprintf(stderr, "epd-serve: listening on http://%s%s%s:%d/\n", v6 ? "[" : "",
                         options.host.c_str(), v6 ? "]" : "", port);
            std::fflush(stderr);
            app->start();
            std::thread stop = stopper(*app);
            ended = app->serve();
            release_stopper(stop);
        }
        ended = app->finish(ended);
        g_hup_reloads = 0;
        app->remove_work_dir();
        if (ended) {
            app.reset();
        } else {
            // A request's thread outlived the stop (a conversion under way) and still uses it.
            [[maybe_unused]] epdserve::Application* left = app.release();
        }
    }  // the Panel goes: the panel is put to sleep and its lines released
    if (const int sig = g_stop_signal; sig != 0) {
        std::fprintf(stderr, "epd-serve: stopped by %s; %s and its lines are released\n",
                     epdcli::signal_name(sig), panel_state_text());
        epdcli::die_of_signal(sig);
    }
    return status;
}
