// The simulated board's own interface, for tests and tools built against the simulator.
//
// The board answers the lgpio calls declared in <lgpio.h>. It is set up from the environment
// on its first call (see config_from_environment); a test can start it afresh with reset().
#ifndef EPD_SIM_EPD_SIM_H
#define EPD_SIM_EPD_SIM_H

#include <cstdint>
#include <string>
#include <vector>

#include "panel_model.h"

namespace epdsim {

enum class Board { Earlier, Pi5 };
enum class Fault { None, NoGpiochip, NoSpi, BusyStuck };

struct Config {
    Board board = Board::Earlier;
    Fault fault = Fault::None;
    PanelTimings timings;
    // Where pictures go; empty writes none.
    std::string picture_dir = "epd-sim";
    int rotate = 0;
    // Keep a log of every line write and SPI transfer (see events()).
    bool trace = false;
    // Print breaches and the exit summary on standard error.
    bool report = true;
};

// EPD_SIM_BOARD (pi5), EPD_SIM_FAULT (no-gpiochip, no-spi, busy-stuck), EPD_SIM_REFRESH_MS,
// EPD_SIM_DIR, EPD_SIM_ROTATE (0, 90, 180, 270). A value it cannot use is named on standard
// error and the default kept.
Config config_from_environment();

// Starts a fresh board: no handles open, no lines claimed, a panel just powered up.
void reset(const Config& config);
const Config& config();

// The lines of the 40-pin header, by GPIO number.
struct Line {
    bool claimed = false;
    bool output = false;
    int flags = 0;
    int level = 0;
};
Line line(int gpio);

// One call that reached the board, when tracing.
struct Event {
    enum Kind { LineWrite, SpiWrite } kind;
    int line = -1;                    // LineWrite: the GPIO
    int level = 0;                    // LineWrite: the level written
    std::vector<std::uint8_t> bytes;  // SpiWrite: the bytes of one transfer
};
const std::vector<Event>& events();
void clear_events();

// A byte as the panel took it: data when the DC line was high.
struct PanelByte {
    bool data;
    std::uint8_t value;
    bool operator==(const PanelByte&) const = default;
};
// The bytes of the traced SPI transfers to the panel, each with the DC level it went out with.
std::vector<PanelByte> panel_bytes();

struct PwmRecord {
    int gpio;
    float frequency;
    float duty;
    int offset;
    int cycles;
};
const std::vector<PwmRecord>& pwm();

// Every lguSleep, in seconds.
const std::vector<double>& sleeps();

// Reads of the busy line (they are not traced one by one: a wait makes millions).
std::uint64_t busy_reads();

const PanelModel& panel();

// Protocol breaches so far, each as the line printed for it.
const std::vector<std::string>& breach_log();

}  // namespace epdsim

#endif
