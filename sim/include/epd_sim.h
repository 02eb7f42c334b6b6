// The simulated board's own interface, for tests and tools built against the simulator.
//
// The board answers the lgpio calls declared in <lgpio.h>. It is set up from the environment
// on its first call (see config_from_environment); a test can start it afresh with reset().
#ifndef EPD_SIM_EPD_SIM_H
#define EPD_SIM_EPD_SIM_H

#include "epaper29_export.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "panel_model.h"

namespace epdsim {

// How the board lays out its GPIO chips, as real boards and kernels do:
//   Pi3      gpiochip0 pinctrl-bcm2835 (the header), gpiochip1 raspberrypi-exp-gpio
//   Pi4      gpiochip0 pinctrl-bcm2711 (the header), gpiochip1 raspberrypi-exp-gpio
//   Pi5Old   kernels before 6.6.45: gpiochip0-3 gpio-brcmstb, gpiochip4 pinctrl-rp1 (the header)
//   Pi5      later kernels: gpiochip0 pinctrl-rp1 (the header), gpiochip10-13 gpio-brcmstb
//   Pi5Link  Pi5, plus /dev/gpiochip4 as a link to gpiochip0
//   Foreign  not a Raspberry Pi: one chip, a PC's pin controller, with no header (for tests)
enum class Board { Pi3, Pi4, Pi5Old, Pi5, Pi5Link, Foreign };
// LinesBusy plays another program holding GPIO 17, 24 and 25.
// no-gpiochip and no-spi: the devices are missing (errno ENOENT); no-access: the GPIO chips are
// there but not this user's to open (EACCES), as for a user outside the gpio group.
enum class Fault { None, NoGpiochip, NoSpi, BusyStuck, LinesBusy, NoAccess };

struct Config {
    Board board = Board::Pi4;
    Fault fault = Fault::None;
    PanelTimings timings;
    // Where pictures go; empty writes none.
    std::string picture_dir = "epd-sim";
    int rotate = 0;
    // Keep a log of every line write and SPI transfer (see events()).
    bool trace = false;
    // Print breaches and the exit summary on standard error.
    bool report = true;
    // The folder where programs on this board see each other's line claims, as the kernel
    // gives a line to one process at a time. Empty: this process's claims only.
    std::string run_dir;
    // Sends the program `signal` once, at a point of its panel cycle, to show how it stops:
    // BringUp when it claims the reset line, Upload 1,000 bytes into the first frame, Refresh
    // as the first refresh starts (the program is then waiting it out), Pause right after the
    // first deep-sleep command (the program then pauses).
    enum class Phase { BringUp, Upload, Refresh, Pause };
    int signal = 0;
    Phase signal_at = Phase::BringUp;
    // The kernel's spidev buffer: a longer transfer fails. 4,096 bytes unless the spidev module's
    // bufsiz parameter says otherwise.
    std::size_t spi_bufsiz = 4096;
};

// EPD_SIM_BOARD (pi3, pi4, pi5-old, pi5, pi5-link), EPD_SIM_FAULT (no-gpiochip, no-spi,
// busy-stuck, lines-busy, no-access), EPD_SIM_REFRESH_MS, EPD_SIM_DIR, EPD_SIM_ROTATE (0, 90, 180,
// 270), EPD_SIM_RUN_DIR (default: default_run_dir()), EPD_SIM_SIGNAL (SIGNAL@PHASE: INT, TERM or
// HUP at bring-up, upload, refresh or pause), EPD_SIM_RESET_MIN_US (the controller's shortest reset
// pulse), EPD_SIM_SPI_BUFSIZ (bytes, 1 or more). A value it cannot use is named on standard error
// and the default kept.
EPAPER29_API Config config_from_environment();

// The per-user folder for shared line claims: $XDG_RUNTIME_DIR/epd-sim where that is set,
// otherwise /tmp/epd-sim-<uid>.
EPAPER29_API std::string default_run_dir();

// The label lgpio gives every claim until the program names itself with lgGpioSetUser: a line
// another program holds then reads as held by "lg", whichever program it is.
inline constexpr const char* kUnnamedUser = "lg";

// This program's own short name, the name its claims carry once it gives it to lgGpioSetUser.
EPAPER29_API std::string program_name();

// Starts a fresh board: no handles open, no lines claimed, a panel just powered up.
EPAPER29_API void reset(const Config& config);
EPAPER29_API const Config& config();

// The lines of the chip that carries the 40-pin header, by GPIO number, as this process holds
// them.
struct Line {
    bool claimed = false;
    bool output = false;
    int flags = 0;
    int level = 0;
};
EPAPER29_API Line line(int gpio);

// One call that reached the board, when tracing.
struct Event {
    enum Kind { LineWrite, SpiWrite } kind;
    int line = -1;                    // LineWrite: the GPIO
    int level = 0;                    // LineWrite: the level written
    std::vector<std::uint8_t> bytes;  // SpiWrite: the bytes of one transfer
};
EPAPER29_API const std::vector<Event>& events();
EPAPER29_API void clear_events();

// A byte as the panel took it: data when the DC line was high.
struct PanelByte {
    bool data;
    std::uint8_t value;
    bool operator==(const PanelByte&) const = default;
};
// The bytes of the traced SPI transfers to the panel, each with the DC level it went out with.
EPAPER29_API std::vector<PanelByte> panel_bytes();

struct PwmRecord {
    int gpio;
    float frequency;
    float duty;
    int offset;
    int cycles;
};
EPAPER29_API const std::vector<PwmRecord>& pwm();

// Every lguSleep, in seconds.
EPAPER29_API const std::vector<double>& sleeps();

// Reads of the busy line (they are not traced one by one: a wait makes millions).
EPAPER29_API std::uint64_t busy_reads();
// The most reads of the busy line in one wait: a run of reads with no other line write or SPI
// transfer between them. On a real board each read is a system call.
EPAPER29_API std::uint64_t busy_reads_longest_wait();

// Gives now, once, the report the board gives at exit: "panel left powered on" when it was,
// then the summary. For a program about to die of a signal, which runs no exit handlers.
EPAPER29_API void report_now();

// The line the board prints on standard error at exit: refreshes, breaches, what it measured,
// and where the pictures are.
EPAPER29_API std::string summary();
// `text` with the measurements taken out of any summary line in it, for comparing the output of
// runs whose timings differ.
EPAPER29_API std::string without_measurements(const std::string& text);

EPAPER29_API const PanelModel& panel();

// Protocol breaches so far, each as the line printed for it.
EPAPER29_API const std::vector<std::string>& breach_log();

}  // namespace epdsim

#endif
