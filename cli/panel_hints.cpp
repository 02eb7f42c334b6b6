#include "panel_hints.h"

#include <unistd.h>

#include <cstdio>

#include "2in9_epd.h"
#include "exit_status.h"
#include "kd_lgpio.h"
#include "stop_signals.h"

const char* panel_state_text() {
    switch (EPD_PanelState()) {
        case EpdPanelState::Asleep:
            return "the panel is in deep sleep";
        case EpdPanelState::InReset:
            return "the panel was left held in reset";
        case EpdPanelState::Awake:
            return "the panel could not be put to sleep";
        case EpdPanelState::Untouched:
            break;
    }
    return "the panel was not touched";
}

namespace {

void hint(const char* cause) {
    std::fflush(stdout);
    std::fprintf(stderr, "hint: %s\n", cause);
}

}  // namespace

std::string bring_up_cause() {
    switch (EPD_BringUpFault()) {
        case EpdBringUpFault::NoGpioChip: {
            const std::string found = Lgpio_describe_chips_seen();
            if (found.empty()) {
                return "no GPIO chip could be opened. On a Raspberry Pi, check that your user is "
                       "in the gpio group (sudo adduser $USER gpio, then log in again).";
            }
            return "none of the GPIO chips carries the header's lines (found " + found +
                   "); is this a Raspberry Pi?";
        }
        case EpdBringUpFault::LineInUse:
            return "another program is driving the panel's lines; wait for it to finish or stop "
                   "it, then try again (epd-doctor shows who holds them).";
        case EpdBringUpFault::NoSpi:
            return "/dev/spidev0.0 could not be opened. Enable SPI (sudo raspi-config, Interface "
                   "Options, SPI; or dtparam=spi=on in config.txt, then reboot) and check that "
                   "your user is in the spi group.";
        case EpdBringUpFault::None:
            break;
    }
    return "the board could not be identified: the shell pipeline over /proc/cpuinfo could not "
           "be started.";
}

const char* busy_cause() {
    if (EPD_LastFault() == EpdFault::Transfer) {
        return "a frame could not be sent over SPI (the lgpio error is above). Transfers are "
               "sized to spidev's buffer, /sys/module/spidev/parameters/bufsiz: check that it "
               "can be read.";
    }
    return "the panel never signalled ready. Check its power and wiring: BUSY to GPIO 24, RST to "
           "GPIO 17, DC to GPIO 25.";
}

void bring_up_hint() {
    hint(bring_up_cause().c_str());
}

void busy_hint() {
    hint(busy_cause());
}

void progress_line(const char* text) {
    if (isatty(STDERR_FILENO) == 1) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", text);
    }
}

int finish_panel_run(const char* program, bool ok) {
    const int sig = EPD_StopSignal();
    if (ok && sig == 0) {
        return epdcli::kExitOk;
    }
    EPD_Shutdown();
    if (sig != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: stopped by %s; %s and its lines are released\n", program,
                     epdcli::signal_name(sig), panel_state_text());
        epdcli::die_of_signal(sig);
    }
    busy_hint();
    return epdcli::kExitFailed;
}

int show_stored_picture(const char* program, const unsigned char* stored, const char* progress) {
    epdcli::catch_stop_signals(epdcli::StopMode::AtSafePoint);
    if (!EPD_GPIO_Init()) {
        bring_up_hint();
        return epdcli::kExitFailed;
    }
    progress_line(progress);
    const bool shown = EPD_HW_Init() && PIC_display(stored) && EPD_DeepSleep();
    return finish_panel_run(program, shown);
}
