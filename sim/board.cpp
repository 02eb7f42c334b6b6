// The simulated board: lgpio's calls over a model of a Raspberry Pi's header lines, its SPI,
// serial and I2C devices, with the panel wired to SPI 0.0 and GPIO 17 (reset), 25 (data or
// command) and 24 (busy).
#include <lgpio.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string_view>
#include <thread>

#include "epd_sim.h"
#include "frame_writer.h"

namespace epdsim {
namespace {

namespace fs = std::filesystem;

// The library's error codes for what the board can refuse.
constexpr int kBadHandle = -5;
constexpr int kNotPermitted = -7;
constexpr int kI2cOpenFailed = -26;
constexpr int kSpiOpenFailed = -28;
constexpr int kGpiochipOpenFailed = -78;
constexpr int kGpioBusy = -79;
constexpr int kGpioNotAllocated = -80;
// The stand-in's own codes for serial failures; callers only ever test for a negative value.
constexpr int kSerialOpenFailed = -24;
constexpr int kSerialNoData = -25;

// The header's lines on the chip that carries them.
constexpr int kHeaderLines = 54;
constexpr int kResetLine = 17;
constexpr int kBusyLine = 24;
constexpr int kDcLine = 25;
// lgpio's line flag for the pull-up.
constexpr int kPullUp = 32;
constexpr int kI2cBus = 1;

struct SpiDevice {
    int device;
    int channel;
    int baud;
    int mode;
};

struct SerialPort {
    std::string path;
    std::deque<std::uint8_t> echo;  // the port's TX is looped back to its RX
};

struct BoardState {
    explicit BoardState(const Config& c)
        : config(c), panel(c.timings, c.fault == Fault::BusyStuck) {}

    Config config;
    PanelModel panel;
    std::map<int, int> chips;  // handle -> chip number
    int next_chip = 0;
    Line lines[kHeaderLines];
    int line_owner[kHeaderLines] = {};  // handle of the chip that claimed the line
    std::map<int, SpiDevice> spi;
    int next_spi = 0;
    std::map<int, SerialPort> serial;
    int next_serial = 0;
    std::map<int, int> i2c;  // handle -> address
    int next_i2c = 0;
    std::vector<Event> events;
    std::vector<PwmRecord> pwm;
    std::vector<double> sleeps;
    std::uint64_t busy_reads = 0;
    std::vector<std::string> breaches;
    bool pictures_ready = false;
    bool pictures_failed = false;
};

std::optional<BoardState> g_board;
bool g_summary_registered = false;

void print_summary();

void write_pictures(BoardState& b, const FrameMemory& shown, int number) {
    if (b.config.picture_dir.empty() || b.pictures_failed) {
        return;
    }
    const fs::path dir = b.config.picture_dir;
    std::error_code ec;
    if (!b.pictures_ready) {
        fs::create_directories(dir, ec);
        if (ec) {
            std::fprintf(stderr, "epd-sim: cannot create %s: %s; no pictures will be written\n",
                         dir.c_str(), ec.message().c_str());
            b.pictures_failed = true;
            return;
        }
        // Pictures of an earlier run would pass for this run's; only this run's are kept.
        static const std::regex earlier(R"(frame-[0-9]{2,}\.(png|bin))");
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            if (std::regex_match(entry.path().filename().string(), earlier)) {
                fs::remove(entry.path(), ec);
            }
        }
        b.pictures_ready = true;
    }
    char name[32];
    std::snprintf(name, sizeof name, "frame-%02d", number);
    std::string error;
    if (!write_frame_png(dir / (std::string(name) + ".png"), shown, b.config.rotate, error) ||
        !write_frame_bin(dir / (std::string(name) + ".bin"), shown, error)) {
        std::fprintf(stderr, "epd-sim: cannot write %s\n", error.c_str());
    }
}

BoardState& start_board(const Config& config) {
    g_board.emplace(config);
    BoardState& b = *g_board;
    b.panel.set_frame_sink(
        [&b](const FrameMemory& shown, int number) { write_pictures(b, shown, number); });
    b.panel.set_breach_sink([&b](const std::string& line) {
        b.breaches.push_back(line);
        if (b.config.report) {
            std::fflush(stdout);  // keep the program's own lines and ours in order
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    });
    if (!g_summary_registered) {
        g_summary_registered = true;
        std::atexit(print_summary);
    }
    return b;
}

BoardState& board() {
    if (!g_board) {
        start_board(config_from_environment());
    }
    return *g_board;
}

void print_summary() {
    if (!g_board || !g_board->config.report) {
        return;
    }
    const BoardState& b = *g_board;
    std::fflush(stdout);
    const int breaches = b.panel.breaches();
    const std::string& dir = b.config.picture_dir;
    const std::string where = dir.empty()         ? std::string("pictures off")
                              : dir.back() == '/' ? "pictures in " + dir
                                                  : "pictures in " + dir + "/";
    std::string bytes;
    if (b.panel.refused_bytes() > 0) {
        bytes = " (" + std::to_string(b.panel.refused_bytes()) + " bytes refused)";
    }
    std::fprintf(stderr, "epd-sim: %d refresh%s, %s%s; %s\n", b.panel.refreshes(),
                 b.panel.refreshes() == 1 ? "" : "es",
                 breaches == 0 ? "no protocol breaches"
                               : (std::to_string(breaches) +
                                  (breaches == 1 ? " protocol breach" : " protocol breaches"))
                                     .c_str(),
                 bytes.c_str(), where.c_str());
}

bool valid_line(int gpio) {
    return gpio >= 0 && gpio < kHeaderLines;
}

// The line as seen through chip handle `handle`, or an error code.
int check_line(BoardState& b, int handle, int gpio) {
    if (b.chips.count(handle) == 0) {
        return kBadHandle;
    }
    if (!valid_line(gpio)) {
        return kNotPermitted;
    }
    return 0;
}

// 0 when chip handle `handle` has claimed `gpio` (as an output, if `output`), else the code.
int check_claimed(BoardState& b, int handle, int gpio, bool output) {
    if (int rc = check_line(b, handle, gpio); rc < 0) {
        return rc;
    }
    const Line& l = b.lines[gpio];
    if (!l.claimed || b.line_owner[gpio] != handle) {
        return kGpioNotAllocated;
    }
    if (output && !l.output) {
        return kNotPermitted;
    }
    return 0;
}

int claim(int handle, int flags, int gpio, bool output, int level) {
    BoardState& b = board();
    if (int rc = check_line(b, handle, gpio); rc < 0) {
        return rc;
    }
    Line& l = b.lines[gpio];
    if (l.claimed && b.line_owner[gpio] != handle) {
        return kGpioBusy;
    }
    l.claimed = true;
    l.output = output;
    l.flags = flags;
    b.line_owner[gpio] = handle;
    if (output) {
        l.level = level != 0 ? 1 : 0;
        if (gpio == kResetLine) {
            b.panel.reset_line(l.level, Clock::now());
        }
    }
    return 0;
}

std::optional<int> env_int(const char* name, const char* value) {
    int parsed = 0;
    const char* end = value + std::strlen(value);
    auto [ptr, ec] = std::from_chars(value, end, parsed);
    if (ec != std::errc() || ptr != end || parsed < 0) {
        std::fprintf(stderr, "epd-sim: ignoring %s=%s: not a whole number of 0 or more\n", name,
                     value);
        return std::nullopt;
    }
    return parsed;
}

}  // namespace

Config config_from_environment() {
    Config c;
    if (const char* v = std::getenv("EPD_SIM_BOARD"); v != nullptr && *v != '\0') {
        const std::string_view s(v);
        if (s == "pi5") {
            c.board = Board::Pi5;
        } else if (s != "pi4" && s != "earlier") {
            std::fprintf(stderr, "epd-sim: ignoring EPD_SIM_BOARD=%s: use pi5, or leave it unset\n",
                         v);
        }
    }
    if (const char* v = std::getenv("EPD_SIM_FAULT"); v != nullptr && *v != '\0') {
        const std::string_view s(v);
        if (s == "no-gpiochip") {
            c.fault = Fault::NoGpiochip;
        } else if (s == "no-spi") {
            c.fault = Fault::NoSpi;
        } else if (s == "busy-stuck") {
            c.fault = Fault::BusyStuck;
        } else {
            std::fprintf(stderr,
                         "epd-sim: ignoring EPD_SIM_FAULT=%s: use no-gpiochip, no-spi or "
                         "busy-stuck\n",
                         v);
        }
    }
    if (const char* v = std::getenv("EPD_SIM_REFRESH_MS"); v != nullptr && *v != '\0') {
        if (auto ms = env_int("EPD_SIM_REFRESH_MS", v)) {
            c.timings.refresh = std::chrono::milliseconds(*ms);
        }
    }
    if (const char* v = std::getenv("EPD_SIM_DIR"); v != nullptr) {
        c.picture_dir = v;
    }
    if (const char* v = std::getenv("EPD_SIM_ROTATE"); v != nullptr && *v != '\0') {
        if (auto deg = env_int("EPD_SIM_ROTATE", v)) {
            if (*deg % 90 == 0 && *deg < 360) {
                c.rotate = *deg;
            } else {
                std::fprintf(stderr, "epd-sim: ignoring EPD_SIM_ROTATE=%s: use 0, 90, 180 or 270\n",
                             v);
            }
        }
    }
    return c;
}

void reset(const Config& config) {
    start_board(config);
}
const Config& config() {
    return board().config;
}

Line line(int gpio) {
    return valid_line(gpio) ? board().lines[gpio] : Line{};
}
const std::vector<Event>& events() {
    return board().events;
}
void clear_events() {
    board().events.clear();
}
const std::vector<PwmRecord>& pwm() {
    return board().pwm;
}
const std::vector<double>& sleeps() {
    return board().sleeps;
}
std::uint64_t busy_reads() {
    return board().busy_reads;
}
const PanelModel& panel() {
    return board().panel;
}
const std::vector<std::string>& breach_log() {
    return board().breaches;
}

std::vector<PanelByte> panel_bytes() {
    std::vector<PanelByte> out;
    bool dc = false;
    for (const Event& e : board().events) {
        if (e.kind == Event::LineWrite && e.line == kDcLine) {
            dc = e.level != 0;
        } else if (e.kind == Event::SpiWrite) {
            for (std::uint8_t v : e.bytes) {
                out.push_back({dc, v});
            }
        }
    }
    return out;
}

}  // namespace epdsim

using namespace epdsim;

extern "C" {

int lgGpiochipOpen(int gpioDev) {
    BoardState& b = board();
    // Earlier boards carry the header on chip 0. The Pi 5 carries it on chip 4, and current
    // kernels make gpiochip4 a link to gpiochip0, so there both open the same lines.
    const bool present = gpioDev == 0 || (gpioDev == 4 && b.config.board == Board::Pi5);
    if (b.config.fault == Fault::NoGpiochip || !present) {
        return kGpiochipOpenFailed;
    }
    const int handle = b.next_chip++;
    b.chips[handle] = gpioDev;
    return handle;
}

int lgGpiochipClose(int handle) {
    BoardState& b = board();
    if (b.chips.erase(handle) == 0) {
        return kBadHandle;
    }
    for (int gpio = 0; gpio < kHeaderLines; ++gpio) {
        if (b.lines[gpio].claimed && b.line_owner[gpio] == handle) {
            b.lines[gpio] = Line{};
        }
    }
    return 0;
}

int lgGpioClaimOutput(int handle, int lFlags, int gpio, int level) {
    return claim(handle, lFlags, gpio, true, level);
}

int lgGpioClaimInput(int handle, int lFlags, int gpio) {
    return claim(handle, lFlags, gpio, false, 0);
}

int lgGpioRead(int handle, int gpio) {
    BoardState& b = board();
    if (int rc = check_claimed(b, handle, gpio, false); rc < 0) {
        return rc;
    }
    const Line& l = b.lines[gpio];
    if (gpio == kBusyLine) {
        ++b.busy_reads;
        return b.panel.busy_line(Clock::now());
    }
    if (l.output) {
        return l.level;
    }
    // Nothing else is wired: an input floats to its pull.
    return (l.flags & kPullUp) != 0 ? 1 : 0;
}

int lgGpioWrite(int handle, int gpio, int level) {
    BoardState& b = board();
    if (int rc = check_claimed(b, handle, gpio, true); rc < 0) {
        return rc;
    }
    Line& l = b.lines[gpio];
    l.level = level != 0 ? 1 : 0;
    if (b.config.trace) {
        b.events.push_back({Event::LineWrite, gpio, l.level, {}});
    }
    if (gpio == kResetLine) {
        b.panel.reset_line(l.level, Clock::now());
    }
    return 0;
}

int lgSpiOpen(int spiDev, int spiChan, int spiBaud, int spiFlags) {
    BoardState& b = board();
    if (b.config.fault == Fault::NoSpi || spiDev != 0 || spiChan != 0 || spiBaud <= 0) {
        return kSpiOpenFailed;
    }
    const int handle = b.next_spi++;
    b.spi[handle] = {spiDev, spiChan, spiBaud, spiFlags & 3};
    return handle;
}

int lgSpiClose(int handle) {
    return board().spi.erase(handle) == 0 ? kBadHandle : 0;
}

int lgSpiRead(int handle, char* rxBuf, int count) {
    BoardState& b = board();
    if (b.spi.count(handle) == 0) {
        return kBadHandle;
    }
    // The panel has no data-out line: nothing drives MISO.
    if (count > 0) {
        std::memset(rxBuf, 0, static_cast<std::size_t>(count));
    }
    return count < 0 ? 0 : count;
}

int lgSpiWrite(int handle, const char* txBuf, int count) {
    BoardState& b = board();
    if (b.spi.count(handle) == 0) {
        return kBadHandle;
    }
    if (count <= 0) {
        return 0;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(txBuf);
    if (b.config.trace) {
        b.events.push_back({Event::SpiWrite, -1, 0, {bytes, bytes + count}});
    }
    const bool is_data = b.lines[kDcLine].claimed && b.lines[kDcLine].level != 0;
    const auto now = Clock::now();
    for (int i = 0; i < count; ++i) {
        b.panel.byte(is_data, bytes[i], now);
    }
    return count;
}

int lgSerialOpen(const char* serDev, int serBaud, int /*serFlags*/) {
    BoardState& b = board();
    static constexpr std::string_view kPorts[] = {"/dev/serial0", "/dev/ttyAMA0", "/dev/ttyS0"};
    const std::string_view path = serDev != nullptr ? serDev : "";
    bool known = false;
    for (std::string_view port : kPorts) {
        known = known || path == port;
    }
    if (!known || serBaud <= 0) {
        return kSerialOpenFailed;
    }
    const int handle = b.next_serial++;
    b.serial[handle] = {std::string(path), {}};
    return handle;
}

int lgSerialWriteByte(int handle, int byteVal) {
    auto found = board().serial.find(handle);
    if (found == board().serial.end()) {
        return kBadHandle;
    }
    found->second.echo.push_back(static_cast<std::uint8_t>(byteVal));
    return 0;
}

int lgSerialReadByte(int handle) {
    auto found = board().serial.find(handle);
    if (found == board().serial.end()) {
        return kBadHandle;
    }
    auto& echo = found->second.echo;
    if (echo.empty()) {
        return kSerialNoData;
    }
    const int value = echo.front();
    echo.pop_front();
    return value;
}

int lgSerialWrite(int handle, const char* txBuf, int count) {
    auto found = board().serial.find(handle);
    if (found == board().serial.end()) {
        return kBadHandle;
    }
    for (int i = 0; i < count; ++i) {
        found->second.echo.push_back(static_cast<std::uint8_t>(txBuf[i]));
    }
    return 0;
}

int lgSerialRead(int handle, char* rxBuf, int count) {
    auto found = board().serial.find(handle);
    if (found == board().serial.end()) {
        return kBadHandle;
    }
    auto& echo = found->second.echo;
    int n = 0;
    for (; n < count && !echo.empty(); ++n) {
        rxBuf[n] = static_cast<char>(echo.front());
        echo.pop_front();
    }
    return n;
}

int lgI2cOpen(int i2cDev, int i2cAddr, int /*i2cFlags*/) {
    BoardState& b = board();
    if (i2cDev != kI2cBus || i2cAddr < 0 || i2cAddr > 0x7F) {
        return kI2cOpenFailed;
    }
    const int handle = b.next_i2c++;
    b.i2c[handle] = i2cAddr;
    return handle;
}

int lgTxPwm(int handle, int gpio, float pwmFrequency, float pwmDutyCycle, int pwmOffset,
            int pwmCycles) {
    BoardState& b = board();
    if (int rc = check_claimed(b, handle, gpio, true); rc < 0) {
        return rc;
    }
    b.pwm.push_back({gpio, pwmFrequency, pwmDutyCycle, pwmOffset, pwmCycles});
    return 0;
}

void lguSleep(double sleepSecs) {
    board().sleeps.push_back(sleepSecs);
    if (sleepSecs > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(sleepSecs));
    }
}

}  // extern "C"
