// epd-doctor: says what is wrong with this set-up, one line per check, in the order a panel
// needs them: the board, the GPIO chip that carries the header's lines, access to it, SPI, the
// panel's three lines, whether the panel answers a reset pulse, and that it is left in deep
// sleep. A check that needs one that failed is skipped and says so. Nothing is drawn and the
// panel is not refreshed.
//
// Exit status: 0 every check passed, 1 a check failed or was skipped, 2 bad usage. Stopped by
// SIGINT, SIGTERM or SIGHUP it leaves the panel asleep or held in reset, says so and dies of
// the signal.
#include <glob.h>
#include <grp.h>
#include <lgpio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "2in9_epd.h"
#include "command_messages.h"
#include "epaper29_version.h"
#include "kd_lgpio.h"
#include "stop_signals.h"

namespace {

constexpr const char* kSpiDevice = "/dev/spidev0.0";
constexpr unsigned kPanelLines[] = {RST_LINE, BUSY_LINE, DC_LINE};
// The controller comes out of reset within milliseconds; a panel that takes seconds is not
// answering. EPD_BUSY_TIMEOUT_MS, when set lower, shortens it.
constexpr uint32_t kResetAnswerMs = 5000;
// Pauses between reads of the busy line: short until it has fallen, so that a low phase of a
// millisecond or two is not slept through, then longer while it comes up.
constexpr auto kBeforeFallPause = std::chrono::microseconds(100);
constexpr auto kAfterFallPause = std::chrono::milliseconds(1);

// On the simulated board every answer comes from the board itself, not from this machine's
// /dev or its groups, so that a fault reads the same on any machine.
#ifdef EPD_DOCTOR_SIMULATED
constexpr bool kSimulated = true;
#else
constexpr bool kSimulated = false;
#endif

enum class Result { Ok, Fail, Skip };

struct Report {
    int failed = 0;
    int skipped = 0;
    void line(Result r, const char* check, const std::string& text) {
        static constexpr const char* kTag[] = {"ok  ", "FAIL", "skip"};
        std::printf("%s  %s: %s\n", kTag[static_cast<int>(r)], check, text.c_str());
        std::fflush(stdout);
        failed += r == Result::Fail ? 1 : 0;
        skipped += r == Result::Skip ? 1 : 0;
    }
    void skip(const char* check, const char* needs) {
        line(Result::Skip, check, std::string("needs ") + needs);
    }
};

// "you are in the gpio group", for the line of a check that passed or failed.
std::string membership(const char* group) {
    if (kSimulated) {
        return "the simulated board";
    }
    if (geteuid() == 0) {
        return "running as root";
    }
    const struct group* g = getgrnam(group);
    if (g == nullptr) {
        return std::string("this system has no ") + group + " group";
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)) + 1);
    const int n = getgroups(static_cast<int>(groups.size()), groups.data());
    bool member = getegid() == g->gr_gid;
    for (int i = 0; i < n; ++i) {
        member = member || groups[static_cast<std::size_t>(i)] == g->gr_gid;
    }
    return std::string("you are ") + (member ? "" : "not ") + "in the " + group + " group";
}

std::vector<std::string> gpio_devices() {
    std::vector<std::string> found;
    if (kSimulated) {
        return found;
    }
    glob_t g{};
    if (glob("/dev/gpiochip*", 0, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) {
            found.emplace_back(g.gl_pathv[i]);
        }
    }
    globfree(&g);
    return found;
}

// The board's model line from the CPU description board detection reads.
std::string model_line() {
    const std::string description = Lgpio_cpu_description();
    std::string model;
    for (std::size_t at = 0; at < description.size() && model.empty();) {
        const std::size_t end = std::min(description.find('\n', at), description.size());
        const std::string_view line(description.data() + at, end - at);
        if (line.substr(0, 5) == "Model") {
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                model = std::string(line.substr(colon + 1));
            }
        }
        at = end + 1;
    }
    const auto first = model.find_first_not_of(" \t");
    const auto last = model.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? "" : model.substr(first, last - first + 1);
}

// Pulses reset and watches the busy line: the controller holds it low while it comes up, then
// raises it. Nothing is sent. Afterwards the controller is awake (true) or held in reset again.
bool reset_answers(Report& report) {
    using Clock = std::chrono::steady_clock;
    EPD_BusyTimeoutFromEnvironment();
    EPD_ResetPulse();
    const auto start = Clock::now();
    const auto deadline =
        start + std::chrono::milliseconds(std::min(kResetAnswerMs, EPD_GetBusyTimeout()));
    bool fell = false;
    for (;;) {
        const int level = Lgpio_read_pin_raw(BUSY_LINE);
        const auto now = Clock::now();
        if (level < 0) {
            report.line(
                Result::Fail, "panel",
                "GPIO 24 (BUSY) could not be read (lgpio error " + std::to_string(level) + ")");
            break;
        }
        if (level == 0) {
            fell = true;
        } else if (fell) {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
            char text[96];
            std::snprintf(text, sizeof text, "busy fell and rose again %.1f ms after a reset pulse",
                          us / 1000.0);
            report.line(Result::Ok, "panel", text);
            return true;
        }
        if (now >= deadline) {
            report.line(Result::Fail, "panel",
                        fell ? "busy stayed low after a reset pulse: check the panel's power "
                               "and its RST wire to GPIO 17"
                             : "busy never fell after a reset pulse: is the panel connected, "
                               "with BUSY to GPIO 24 and RST to GPIO 17?");
            break;
        }
        std::this_thread::sleep_for(fell ? Clock::duration(kAfterFallPause)
                                         : Clock::duration(kBeforeFallPause));
    }
    Lgpio_write_pin(RST_LINE, 0);  // a controller that does not answer is held in reset
    return false;
}

void usage(FILE* to) {
    std::fputs(
        "usage: epd-doctor\n"
        "Checks, in order, what the panel needs and says for each check whether it is ok and,\n"
        "when not, how to put it right: the board, the GPIO chip that carries the header's\n"
        "lines, access to it, SPI, GPIO 17, 24 and 25, whether the panel answers a reset pulse,\n"
        "and that it is left in deep sleep. Nothing is drawn. Exit status 0 when every check\n"
        "passes, 1 otherwise.\n"
        "  --verbose    also show the board's bring-up lines\n"
        "  -h, --help   this text\n"
        "  --version    the version\n",
        to);
}

}  // namespace

int main(int argc, char** argv) {
    epdcli::messages_on_stderr(epdcli::take_verbose(argc, argv));
    if (argc > 1) {
        const std::string_view arg = argv[1];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("epd-doctor %s\n", EPAPER29_VERSION);
            return 0;
        }
        std::fprintf(stderr, "epd-doctor: unknown argument %s (see epd-doctor --help)\n", argv[1]);
        return 2;
    }
    epdcli::catch_stop_signals(epdcli::StopMode::AtSafePoint);
    Report report;

    // 1. The board.
    const int pi5 = Lgpio_detect_pi5();
    const std::string model = model_line();
    if (pi5 < 0) {
        report.line(Result::Fail, "board",
                    "the shell pipeline over /proc/cpuinfo could not be started");
    } else {
        report.line(Result::Ok, "board",
                    (model.empty() ? std::string(pi5 ? "a Raspberry Pi 5" : "not a Raspberry Pi 5")
                                   : model) +
                        (pi5 ? " (header looked for on gpiochip4, then the others)"
                             : " (header looked for on gpiochip0, then the others)"));
    }

    // 2. The chip that carries the header's lines.
    Gpio_handle = Lgpio_find_header_chip(pi5 == 1 ? 4 : 0);
    const bool have_chip = Gpio_handle >= 0;
    const auto& seen = Lgpio_chips_seen();
    const std::vector<std::string> devices = gpio_devices();
    if (have_chip) {
        report.line(Result::Ok, "GPIO chip",
                    Lgpio_describe_chip(seen.back()) + " carries the header's lines");
    } else if (!seen.empty()) {
        report.line(Result::Fail, "GPIO chip",
                    "none of the chips carries the header's lines (found " +
                        Lgpio_describe_chips_seen() + "): is this a Raspberry Pi?");
    } else if (devices.empty()) {
        report.line(Result::Fail, "GPIO chip",
                    "no GPIO chip could be opened and there is no /dev/gpiochip*: not a "
                    "Raspberry Pi, or its kernel has no GPIO character devices");
    } else {
        report.line(Result::Ok, "GPIO chip",
                    devices.front() + " and " + std::to_string(devices.size() - 1) +
                        " more exist (which carries the header shows once they open)");
    }

    // 3. Access to it.
    if (have_chip) {
        report.line(Result::Ok, "access",
                    "gpiochip" + std::to_string(seen.back().number) + " opens (" +
                        membership("gpio") + ")");
    } else if (seen.empty() && !devices.empty()) {
        report.line(Result::Fail, "access",
                    devices.front() + " cannot be opened (" + membership("gpio") +
                        "): sudo adduser $USER gpio, then log in again");
    } else {
        report.skip("access", "a GPIO chip");
    }

    // 4. SPI.
    SPI_handle = lgSpiOpen(0, 0, 8000000, 0);
    const bool have_spi = SPI_handle >= 0;
    if (have_spi) {
        report.line(Result::Ok, "SPI",
                    std::string(kSpiDevice) + " opens (" + membership("spi") + ")");
    } else {
        struct stat st {};
        if (!kSimulated && stat(kSpiDevice, &st) == 0) {
            report.line(Result::Fail, "SPI",
                        std::string(kSpiDevice) + " cannot be opened (" + membership("spi") +
                            "): sudo adduser $USER spi, then log in again");
        } else {
            report.line(Result::Fail, "SPI",
                        std::string(kSpiDevice) +
                            " is missing: enable SPI (sudo raspi-config, Interface Options, SPI; "
                            "or dtparam=spi=on in /boot/firmware/config.txt), then reboot");
        }
    }

    // 5. The panel's lines.
    bool have_lines = false;
    if (!have_chip) {
        report.skip("lines", "the GPIO chip");
    } else {
        std::string held;
        for (unsigned pin : kPanelLines) {
            if (const std::string user = Lgpio_line_user(pin); !user.empty()) {
                held += (held.empty() ? "" : ", ") + ("GPIO " + std::to_string(pin)) +
                        " is in use by " + user;
            }
        }
        if (!held.empty()) {
            report.line(Result::Fail, "lines",
                        held + ": stop that program or wait for it to finish");
        } else {
            have_lines = Lgpio_set_pinmode(RST_LINE, 1) == 0 &&
                         Lgpio_set_pinmode(DC_LINE, 1) == 0 && Lgpio_set_pinmode(BUSY_LINE, 0) == 0;
            report.line(have_lines ? Result::Ok : Result::Fail, "lines",
                        have_lines ? "GPIO 17 (RST), 24 (BUSY) and 25 (DC) are free"
                                   : "GPIO 17, 24 or 25 was taken by another program just now");
        }
    }

    // 6. The panel answers a reset pulse, and 7. is left in deep sleep.
    bool awake = false;
    if (!have_lines || EPD_StopSignal() != 0) {
        report.skip("panel", EPD_StopSignal() != 0 ? "to go on (stopped)" : "the lines");
    } else {
        awake = reset_answers(report);
    }
    if (!awake) {
        report.skip("sleep", "the panel");
    } else if (!have_spi) {
        Lgpio_write_pin(RST_LINE, 0);
        report.line(Result::Skip, "sleep", "needs SPI; the panel is held in reset instead");
    } else if (EPD_DeepSleep()) {
        report.line(Result::Ok, "sleep", "the panel is in deep sleep");
    } else {
        report.line(Result::Fail, "sleep", "the panel did not get ready for deep sleep");
    }

    if (have_spi) {
        lgSpiClose(SPI_handle);
    }
    if (have_chip) {
        lgGpiochipClose(Gpio_handle);
    }
    if (const int sig = EPD_StopSignal(); sig != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "epd-doctor: stopped by %s; the panel is %s\n",
                     epdcli::signal_name(sig),
                     awake ? "in deep sleep" : "untouched or held in reset");
        epdcli::die_of_signal(sig);
    }
    if (report.failed + report.skipped == 0) {
        std::printf("every check passed\n");
        return 0;
    }
    std::printf("%d failed, %d skipped\n", report.failed, report.skipped);
    return 1;
}
