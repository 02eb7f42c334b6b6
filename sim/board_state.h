// The simulated board's state, shared by the files that answer lgpio's calls: the chips and
// their lines, the handle table, the devices behind the handles, and what the board has seen.
// Internal to the simulator.
#ifndef EPD_SIM_BOARD_STATE_H
#define EPD_SIM_BOARD_STATE_H

#include <lgpio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "epd_sim.h"

namespace epdsim::detail {

// The library's error codes for what the board can refuse.
inline constexpr int kBadHandle = LG_BAD_HANDLE;
inline constexpr int kGpioBusy = LG_GPIO_BUSY;
inline constexpr int kGpioNotAllocated = LG_GPIO_NOT_ALLOCATED;

inline constexpr int kResetLine = 17;
inline constexpr int kBusyLine = 24;
inline constexpr int kDcLine = 25;

// One /dev/gpiochipN as `gpiodetect` shows it on the real board.
struct ChipDef {
    int number;
    const char* label;
    int lines;
    int link_to = -1;  // a /dev/gpiochipN that is a link to another chip
};

// The chips of `board`, as real boards and kernels number and label them.
std::vector<ChipDef> layout(Board board);
// The chip that carries the header's lines, or -1.
int header_chip(Board board);
// The names the header chip gives its lines: "GPIOn", except where the board names a line by
// its function.
std::string line_name(Board board, int chip, int gpio);
// Who else holds a line on the header chip: the kernel's SPI driver holds the SPI pins while
// SPI is on, and the lines-busy fault plays another program holding the panel's three lines.
std::string held_outside(const Config& config, int gpio);

struct SpiDevice {
    int device;
    int channel;
    int baud;
    int mode;
    // Only SPI 0.0 reaches the panel; 0.1 is the header's second chip select, wired to nothing.
    bool panel() const { return device == 0 && channel == 0; }
};

struct SerialPort {
    std::string path;
    std::deque<std::uint8_t> echo;  // the port's TX is looped back to its RX
};

// A line of one chip as this process holds it.
struct HeldLine {
    Line line;
    int owner = -1;    // the chip handle that claimed it
    int lock_fd = -1;  // the claim as other processes see it (see LineLocks)
    std::string user;  // the claiming handle's label when it claimed
};

struct Chip {
    ChipDef def;
    std::vector<HeldLine> lines;
};

// Line claims across processes, as the kernel keeps them: one open-file-description lock per
// line in the run folder. The operating system drops such a lock when its holder closes the
// file or exits in any way, SIGKILL included, just as the kernel frees a dead program's lines.
class LineLocks {
   public:
    explicit LineLocks(std::string dir);

    // Takes the line for this process: the lock's fd, or -1 when another process holds it
    // (`holder` then names it). With no run folder every claim is granted, fd -2.
    int take(int chip, int gpio, std::string& holder) const;
    // Shows `user` to other processes as the holder of the line behind `fd`.
    static void label(int fd, const std::string& user);
    static void give_back(int fd);
    // Who in another process holds the line, or "" when no one does.
    std::string holder(int chip, int gpio) const;

   private:
    std::string path(int chip, int gpio) const;

    std::string dir_;
};

struct BoardState {
    explicit BoardState(const Config& c);
    // A board started afresh gives back what the one before held, as a program's exit does.
    ~BoardState();
    BoardState(const BoardState&) = delete;
    BoardState& operator=(const BoardState&) = delete;

    Config config;
    PanelModel panel;
    LineLocks locks;
    std::map<int, Chip> chips;  // by chip number; links resolved
    // The open handles of each kind, keyed by handle. The numbers come from one table for every
    // kind, as lgpio's do (see new_handle), so a handle is in at most one of these.
    std::map<int, int> chip_of;  // handle -> chip number
    // handle -> the label its claims carry: "lg" until lgGpioSetUser names it.
    std::map<int, std::string> chip_user;
    std::map<int, SpiDevice> spi;
    std::map<int, SerialPort> serial;
    std::map<int, int> i2c;  // handle -> address
    std::vector<Event> events;
    std::vector<PwmRecord> pwm;
    std::vector<double> sleeps;
    std::uint64_t busy_reads = 0;
    // Reads of the busy line since the program last did anything else, and the most of any wait.
    std::uint64_t wait_reads = 0;
    std::uint64_t longest_wait = 0;
    std::vector<std::string> breaches;
    // Whether this program ever took hold of the panel: claimed its reset line or sent it a byte.
    bool drove_panel = false;
    bool pictures_ready = false;
    bool pictures_failed = false;
    bool signal_sent = false;
    // The exit report was given, at exit or before the program died of a signal.
    bool reported = false;

    // The lowest handle no kind holds: a closed handle's number is given out again.
    int new_handle() const {
        int h = 0;
        while (chip_of.count(h) != 0 || spi.count(h) != 0 || serial.count(h) != 0 ||
               i2c.count(h) != 0) {
            ++h;
        }
        return h;
    }

    // A busy wait is the run of busy-line reads between two other things the program does.
    void end_wait() { wait_reads = 0; }

    HeldLine* header_line(int gpio) {
        auto found = chips.find(header_chip(config.board));
        if (found == chips.end() || gpio < 0 ||
            gpio >= static_cast<int>(found->second.lines.size())) {
            return nullptr;
        }
        return &found->second.lines[gpio];
    }
};

// The board, set up from the environment on first use.
BoardState& board();

// Lines (gpio.cpp).
// The chip behind a chip handle, or nullptr.
Chip* chip_of(BoardState& b, int handle);
bool on_header(const BoardState& b, const Chip& chip);
// As lgpio does before a read (`output` false) or a write, PWM included: a line this handle
// has not claimed is claimed as an input with no flags, and a line that is not an output is
// claimed as one at `level`, keeping its flags. 0, or the claim's code.
int claim_for_use(BoardState& b, int handle, int gpio, bool output, int level);
// As lgTxPwm does: a line that is not yet an output of this handle is claimed as one at level
// 0, with the kernel's output flag passed where lgpio's own flags go. That value is lgpio's
// open-drain flag, so the line ends up open-drain. A line already an output keeps its claim.
int claim_for_pwm(BoardState& b, int handle, int gpio);

// Pictures (pictures.cpp).
// Clears the picture folder of an earlier run's pictures, once, when a program takes hold of
// the panel.
void prepare_pictures(BoardState& b);
void write_pictures(BoardState& b, const FrameMemory& shown, int number);

// Signal injection (signal_injection.cpp): sends the configured signal once, at `phase`.
void signal_at(BoardState& b, Config::Phase phase);

}  // namespace epdsim::detail

#endif
