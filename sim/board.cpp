// The simulated board: lgpio's calls over a model of a Raspberry Pi's header lines, its SPI,
// serial and I2C devices, with the panel wired to SPI 0.0 and GPIO 17 (reset), 25 (data or
// command) and 24 (busy).
#include <fcntl.h>
#include <lgpio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <initializer_list>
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
constexpr int kBadHandle = LG_BAD_HANDLE;
constexpr int kI2cOpenFailed = LG_I2C_OPEN_FAILED;
constexpr int kSerialOpenFailed = LG_SERIAL_OPEN_FAILED;
constexpr int kSpiOpenFailed = LG_SPI_OPEN_FAILED;
constexpr int kSerialNoData = LG_SERIAL_READ_NO_DATA;
constexpr int kNoSuchLine = LG_BAD_GPIO;
constexpr int kGpiochipOpenFailed = LG_GPIOCHIP_OPEN_FAILED;
constexpr int kGpioBusy = LG_GPIO_BUSY;
constexpr int kGpioNotAllocated = LG_GPIO_NOT_ALLOCATED;

// The limits lgpio puts on a call before it looks at the handle.
constexpr int kSpiMaxCount = 65536;
constexpr float kPwmMinHz = 0.1f;
constexpr float kPwmMaxHz = 10000.0f;
constexpr float kPwmMaxDuty = 100.0f;
// lgpio queues up to ten pulse trains per line; a call answers with the entries left free.
constexpr int kTxQueueEntries = 10;
constexpr int kI2cMaxAddress = 0x7F;

constexpr int kResetLine = 17;
constexpr int kBusyLine = 24;
constexpr int kDcLine = 25;
constexpr int kI2cBus = 1;
constexpr std::size_t kSignalAfterFrameBytes = 1000;
// Line info flags.
constexpr std::uint32_t kLineInUse = 1;
constexpr std::uint32_t kLineOutput = 2;

// One /dev/gpiochipN as `gpiodetect` shows it on the real board.
struct ChipDef {
    int number;
    const char* label;
    int lines;
    int link_to = -1;  // a /dev/gpiochipN that is a link to another chip
};

// Labels and line counts as real boards report them.
constexpr const char* kBrcmstb[] = {"gpio-brcmstb@107d508500", "gpio-brcmstb@107d508520",
                                    "gpio-brcmstb@107d517c00", "gpio-brcmstb@107d517c20"};
constexpr int kBrcmstbLines[] = {32, 4, 17, 6};

std::vector<ChipDef> layout(Board board) {
    switch (board) {
        case Board::Pi3:
            return {{0, "pinctrl-bcm2835", 54}, {1, "raspberrypi-exp-gpio", 8}};
        case Board::Pi4:
            return {{0, "pinctrl-bcm2711", 58}, {1, "raspberrypi-exp-gpio", 8}};
        case Board::Pi5Old: {
            std::vector<ChipDef> chips;
            for (int i = 0; i < 4; ++i) {
                chips.push_back({i, kBrcmstb[i], kBrcmstbLines[i]});
            }
            chips.push_back({4, "pinctrl-rp1", 54});
            return chips;
        }
        case Board::Pi5:
        case Board::Pi5Link: {
            std::vector<ChipDef> chips{{0, "pinctrl-rp1", 54}};
            for (int i = 0; i < 4; ++i) {
                chips.push_back({10 + i, kBrcmstb[i], kBrcmstbLines[i]});
            }
            if (board == Board::Pi5Link) {
                chips.push_back({4, "pinctrl-rp1", 54, 0});
            }
            return chips;
        }
        case Board::Foreign:
            return {{0, "INT344B:00", 152}};
    }
    return {};
}

// The chip that carries the header's lines, or -1.
int header_chip(Board board) {
    switch (board) {
        case Board::Pi5Old:
            return 4;
        case Board::Foreign:
            return -1;
        default:
            return 0;
    }
}

// The names the header chip gives its lines: "GPIOn", except where the board names a line by
// its function.
std::string line_name(Board board, int chip, int gpio) {
    if (chip != header_chip(board)) {
        return "";
    }
    static const std::map<int, const char*> kEarlier = {
        {0, "ID_SDA"},    {1, "ID_SCL"},    {2, "SDA1"},      {3, "SCL1"},
        {4, "GPIO_GCLK"}, {7, "SPI_CE1_N"}, {8, "SPI_CE0_N"}, {9, "SPI_MISO"},
        {10, "SPI_MOSI"}, {11, "SPI_SCLK"}, {14, "TXD1"},     {15, "RXD1"}};
    static const std::map<int, const char*> kRp1 = {{0, "ID_SDA"}, {1, "ID_SCL"}};
    const auto& names = board == Board::Pi3 || board == Board::Pi4 ? kEarlier : kRp1;
    if (auto found = names.find(gpio); found != names.end()) {
        return found->second;
    }
    return gpio < 28 ? "GPIO" + std::to_string(gpio) : "";
}

// Who else holds a line on the header chip: the kernel's SPI driver holds the SPI pins while
// SPI is on, and the lines-busy fault plays another program holding the panel's three lines.
std::string held_outside(const Config& config, int gpio) {
    if (config.fault != Fault::NoSpi) {
        switch (gpio) {
            case 7:
                return "spi0 CS1";
            case 8:
                return "spi0 CS0";
            case 9:
            case 10:
            case 11:
                return "spi0";
            default:
                break;
        }
    }
    if (config.fault == Fault::LinesBusy &&
        (gpio == kResetLine || gpio == kBusyLine || gpio == kDcLine)) {
        return "python3";
    }
    return "";
}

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
    explicit LineLocks(std::string dir) : dir_(std::move(dir)) {
        if (dir_.empty()) {
            return;
        }
        std::error_code ec;
        fs::create_directories(fs::path(dir_).parent_path(), ec);
        ::mkdir(dir_.c_str(), 0700);  // whatever the umask, the folder is the user's alone
        // The folder decides which program may drive the panel: it has to be ours alone.
        struct stat st {};
        if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            std::fprintf(stderr,
                         "epd-sim: %s is not a private folder of this user; line claims are "
                         "not shared with other programs\n",
                         dir_.c_str());
            dir_.clear();
        }
    }

    // Takes the line for this process: the lock's fd, or -1 when another process holds it
    // (`holder` then names it). With no run folder every claim is granted, fd -2.
    int take(int chip, int gpio, std::string& holder) const {
        if (dir_.empty()) {
            return -2;
        }
        const int fd =
            ::open(path(chip, gpio).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return -2;
        }
        struct flock lock = whole_file(F_WRLCK);
        if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            holder = read_holder(fd);
            ::close(fd);
            return -1;
        }
        const std::string me = program_name() + "\n";
        if (::ftruncate(fd, 0) != 0 ||
            ::pwrite(fd, me.data(), me.size(), 0) != static_cast<ssize_t>(me.size())) {
            // The claim stands; only the name others would see is missing.
        }
        return fd;
    }

    static void give_back(int fd) {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // Who in another process holds the line, or "" when no one does.
    std::string holder(int chip, int gpio) const {
        if (dir_.empty()) {
            return "";
        }
        const int fd = ::open(path(chip, gpio).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            return "";
        }
        struct flock lock = whole_file(F_WRLCK);
        std::string who;
        if (::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) {
            who = read_holder(fd);
            if (who.empty()) {
                who = "another program";
            }
        }
        ::close(fd);
        return who;
    }

   private:
    std::string path(int chip, int gpio) const {
        return dir_ + "/gpiochip" + std::to_string(chip) + "-line" + std::to_string(gpio) + ".lock";
    }
    static struct flock whole_file(short type) {
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        return lock;
    }
    static std::string read_holder(int fd) {
        char text[LG_GPIO_USER_LEN] = {};
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        std::string who(text, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (auto nl = who.find('\n'); nl != std::string::npos) {
            who.resize(nl);
        }
        return who;
    }

    std::string dir_;
};

struct BoardState {
    explicit BoardState(const Config& c)
        : config(c), panel(c.timings, c.fault == Fault::BusyStuck), locks(c.run_dir) {
        for (const ChipDef& def : layout(c.board)) {
            if (def.link_to < 0) {
                chips[def.number] = {def, std::vector<HeldLine>(def.lines)};
            }
        }
    }

    // A board started afresh gives back what the one before held, as a program's exit does.
    ~BoardState() {
        for (auto& [number, chip] : chips) {
            for (HeldLine& held : chip.lines) {
                LineLocks::give_back(held.lock_fd);
            }
        }
    }
    BoardState(const BoardState&) = delete;
    BoardState& operator=(const BoardState&) = delete;

    Config config;
    PanelModel panel;
    LineLocks locks;
    std::map<int, Chip> chips;  // by chip number; links resolved
    // The open handles of each kind, keyed by handle. The numbers come from one table for every
    // kind, as lgpio's do (see new_handle), so a handle is in at most one of these.
    std::map<int, int> chip_of;  // handle -> chip number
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

std::optional<BoardState> g_board;
bool g_summary_registered = false;

void print_summary();

// Pictures of an earlier run would pass for this run's: the folder is cleared of them when a
// program takes hold of the panel, so that what is left afterwards is this run's alone.
void prepare_pictures(BoardState& b) {
    if (b.config.picture_dir.empty() || b.pictures_ready || b.pictures_failed) {
        return;
    }
    const fs::path dir = b.config.picture_dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "epd-sim: cannot create %s: %s; no pictures will be written\n",
                     dir.c_str(), ec.message().c_str());
        b.pictures_failed = true;
        return;
    }
    static const std::regex earlier(R"(frame-[0-9]{2,}\.(png|bin))");
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (std::regex_match(entry.path().filename().string(), earlier)) {
            fs::remove(entry.path(), ec);
        }
    }
    b.pictures_ready = true;
}

void write_pictures(BoardState& b, const FrameMemory& shown, int number) {
    prepare_pictures(b);
    if (b.config.picture_dir.empty() || b.pictures_failed) {
        return;
    }
    const fs::path dir = b.config.picture_dir;
    char name[32];
    std::snprintf(name, sizeof name, "frame-%02d", number);
    std::string error;
    if (!write_frame_png(dir / (std::string(name) + ".png"), shown, b.config.rotate, error) ||
        !write_frame_bin(dir / (std::string(name) + ".bin"), shown, error)) {
        std::fprintf(stderr, "epd-sim: cannot write %s\n", error.c_str());
    }
}

BoardState& start_board(const Config& config) {
    g_board.emplace(config);  // the board before gives back its line locks first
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

void signal_at(BoardState& b, Config::Phase phase) {
    if (b.config.signal != 0 && !b.signal_sent && b.config.signal_at == phase) {
        b.signal_sent = true;
        std::raise(b.config.signal);
    }
}

// A controller left powered, or awake and out of reset, keeps its high voltages up: the
// panel's maker warns that this harms it. Asleep or held in reset is how a program must leave.
void check_panel_at_exit(BoardState& b) {
    const PanelModel& p = b.panel;
    if (b.drove_panel && !p.in_reset() && (p.powered() || !p.asleep())) {
        b.panel.report_breach("panel left powered on at exit");
    }
}

void print_summary() {
    if (!g_board || !g_board->config.report || g_board->reported) {
        return;
    }
    g_board->reported = true;
    check_panel_at_exit(*g_board);
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", summary().c_str());
}

// The chip behind a chip handle, or nullptr.
Chip* chip_of(BoardState& b, int handle) {
    auto found = b.chip_of.find(handle);
    return found == b.chip_of.end() ? nullptr : &b.chips.at(found->second);
}

bool on_header(const BoardState& b, const Chip& chip) {
    return chip.def.number == header_chip(b.config.board);
}

// The line `gpio` of the chip behind `handle`, or an error code in `rc`.
HeldLine* find_line(BoardState& b, int handle, int gpio, int& rc, Chip** chip_out = nullptr) {
    Chip* chip = chip_of(b, handle);
    if (chip == nullptr) {
        rc = kBadHandle;
        return nullptr;
    }
    if (gpio < 0 || gpio >= static_cast<int>(chip->lines.size())) {
        rc = kNoSuchLine;
        return nullptr;
    }
    if (chip_out != nullptr) {
        *chip_out = chip;
    }
    rc = 0;
    return &chip->lines[gpio];
}

void release(HeldLine& held) {
    LineLocks::give_back(held.lock_fd);
    held = HeldLine{};
}

// What the panel sees of a header line the program drives: the reset line restarts the
// controller, and the busy line is the controller's own output, which nothing else may drive.
void drive_header_line(BoardState& b, int gpio, int level, bool newly_output) {
    if (gpio == kResetLine) {
        b.panel.reset_line(level, Clock::now());
    } else if (gpio == kBusyLine && newly_output) {
        b.panel.report_breach("GPIO 24 driven as an output: it fights the panel's busy output");
    }
}

int claim(int handle, int flags, int gpio, bool output, int level) {
    BoardState& b = board();
    int rc = 0;
    Chip* chip = nullptr;
    HeldLine* held = find_line(b, handle, gpio, rc, &chip);
    if (held == nullptr) {
        return rc;
    }
    if (held->line.claimed && held->owner != handle) {
        return kGpioBusy;
    }
    if (!held->line.claimed) {
        if (on_header(b, *chip) && !held_outside(b.config, gpio).empty()) {
            return kGpioBusy;
        }
        std::string holder;
        const int fd = b.locks.take(chip->def.number, gpio, holder);
        if (fd == -1) {
            return kGpioBusy;
        }
        held->lock_fd = fd;
    }
    Line& l = held->line;
    const bool was_output = l.claimed && l.output;
    l.claimed = true;
    l.output = output;
    l.flags = flags;
    held->owner = handle;
    if (on_header(b, *chip) && gpio == kResetLine) {
        b.drove_panel = true;
        prepare_pictures(b);
        signal_at(b, Config::Phase::BringUp);
    }
    if (output) {
        l.level = level != 0 ? 1 : 0;
        if (on_header(b, *chip)) {
            drive_header_line(b, gpio, l.level, !was_output);
        }
    }
    return 0;
}

// As lgpio does before a read (`output` false) or a write, PWM included: a line this handle
// has not claimed is claimed as an input with no flags, and a line that is not an output is
// claimed as one at `level`, keeping its flags. 0, or the claim's code.
int claim_for_use(BoardState& b, int handle, int gpio, bool output, int level) {
    int rc = 0;
    const HeldLine* held = find_line(b, handle, gpio, rc);
    if (held == nullptr) {
        return rc;
    }
    const bool mine = held->line.claimed && held->owner == handle;
    if (mine && (!output || held->line.output)) {
        return 0;
    }
    return claim(handle, mine ? held->line.flags : 0, gpio, output, level);
}

// What lgpio and the kernel's spidev driver check before a transfer of `count` bytes: 0, or the
// code. Nothing is sent when it fails.
int check_spi_transfer(BoardState& b, int handle, int count) {
    if (count < 1 || count > kSpiMaxCount) {
        return LG_BAD_SPI_COUNT;
    }
    if (b.spi.count(handle) == 0) {
        return kBadHandle;
    }
    // spidev refuses a message longer than its buffer.
    if (static_cast<std::size_t>(count) > b.config.spi_bufsiz) {
        return LG_SPI_XFER_FAILED;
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

// A setting that names one of `choices`: stored in `value`, or, when it names none of them,
// named on standard error with the choices there are ("use a, b or c"), `value` kept.
template <typename T>
void env_choice(const char* name, std::initializer_list<std::pair<std::string_view, T>> choices,
                T& value) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return;
    }
    std::string names;
    std::size_t i = 0;
    for (const auto& [word, choice] : choices) {
        if (word == text) {
            value = choice;
            return;
        }
        names += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + std::string(word);
        ++i;
    }
    std::fprintf(stderr, "epd-sim: ignoring %s=%s: use %s\n", name, text, names.c_str());
}

void copy_text(char* to, std::size_t size, const std::string& text) {
    std::memset(to, 0, size);
    std::memcpy(to, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

std::string default_run_dir() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg == '/') {
        return std::string(xdg) + "/epd-sim";
    }
    return "/tmp/epd-sim-" + std::to_string(::geteuid());
}

std::string program_name() {
    return program_invocation_short_name;
}

Config config_from_environment() {
    Config c;
    env_choice("EPD_SIM_BOARD",
               {{"pi3", Board::Pi3},
                {"pi4", Board::Pi4},
                {"pi5-old", Board::Pi5Old},
                {"pi5", Board::Pi5},
                {"pi5-link", Board::Pi5Link}},
               c.board);
    env_choice("EPD_SIM_FAULT",
               {{"no-gpiochip", Fault::NoGpiochip},
                {"no-spi", Fault::NoSpi},
                {"busy-stuck", Fault::BusyStuck},
                {"lines-busy", Fault::LinesBusy}},
               c.fault);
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
    if (const char* v = std::getenv("EPD_SIM_SIGNAL"); v != nullptr && *v != '\0') {
        static const std::map<std::string_view, int> kSignals = {
            {"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}};
        static const std::map<std::string_view, Config::Phase> kPhases = {
            {"bring-up", Config::Phase::BringUp},
            {"upload", Config::Phase::Upload},
            {"refresh", Config::Phase::Refresh},
            {"pause", Config::Phase::Pause}};
        const std::string_view text(v);
        const auto at = text.find('@');
        const auto sig = kSignals.find(text.substr(0, at));
        const auto phase =
            at == std::string_view::npos ? kPhases.end() : kPhases.find(text.substr(at + 1));
        if (sig != kSignals.end() && phase != kPhases.end()) {
            c.signal = sig->second;
            c.signal_at = phase->second;
        } else {
            std::fprintf(stderr,
                         "epd-sim: ignoring EPD_SIM_SIGNAL=%s: use INT, TERM or HUP, then @ and "
                         "bring-up, upload, refresh or pause\n",
                         v);
        }
    }
    if (const char* v = std::getenv("EPD_SIM_RESET_MIN_US"); v != nullptr && *v != '\0') {
        if (auto us = env_int("EPD_SIM_RESET_MIN_US", v)) {
            c.timings.reset_min = std::chrono::microseconds(*us);
        }
    }
    if (const char* v = std::getenv("EPD_SIM_SPI_BUFSIZ"); v != nullptr && *v != '\0') {
        if (auto bytes = env_int("EPD_SIM_SPI_BUFSIZ", v); bytes && *bytes > 0) {
            c.spi_bufsiz = static_cast<std::size_t>(*bytes);
        } else if (bytes) {
            std::fprintf(stderr, "epd-sim: ignoring EPD_SIM_SPI_BUFSIZ=%s: use 1 or more\n", v);
        }
    }
    const char* run = std::getenv("EPD_SIM_RUN_DIR");
    c.run_dir = run != nullptr && *run != '\0' ? run : default_run_dir();
    return c;
}

void reset(const Config& config) {
    start_board(config);
}
const Config& config() {
    return board().config;
}

Line line(int gpio) {
    const HeldLine* held = board().header_line(gpio);
    return held != nullptr ? held->line : Line{};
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
std::uint64_t busy_reads_longest_wait() {
    return board().longest_wait;
}
const PanelModel& panel() {
    return board().panel;
}
const std::vector<std::string>& breach_log() {
    return board().breaches;
}

void report_now() {
    print_summary();
}

std::string summary() {
    BoardState& b = board();
    const int breaches = b.panel.breaches();
    std::string line =
        "epd-sim: " + std::to_string(b.panel.refreshes()) +
        (b.panel.refreshes() == 1 ? " refresh, " : " refreshes, ") +
        (breaches == 0 ? "no protocol breaches"
                       : std::to_string(breaches) +
                             (breaches == 1 ? " protocol breach" : " protocol breaches"));
    if (b.panel.refused_bytes() > 0) {
        line += " (" + std::to_string(b.panel.refused_bytes()) + " bytes refused)";
    }
    // What the program's timing gave on this processor: its counted reset pulse and how hard
    // its waits spin.
    std::string measured;
    if (const auto shortest = b.panel.shortest_reset_pulse()) {
        measured = "reset pulses from " + format_micros(*shortest);
    }
    if (b.longest_wait > 0) {
        measured += (measured.empty() ? "" : ", ") + std::string("busy waits up to ") +
                    std::to_string(b.longest_wait) + " reads";
    }
    if (!measured.empty()) {
        line += "; " + measured;
    }
    const std::string& dir = b.config.picture_dir;
    if (b.panel.refreshes() == 0) {
        line += "; nothing shown";
    } else if (dir.empty()) {
        line += "; pictures off";
    } else {
        line += "; pictures in " + dir + (dir.back() == '/' ? "" : "/");
    }
    return line;
}

std::string without_measurements(const std::string& text) {
    static const std::regex measured(
        "(epd-sim: [^\n]*?)(; reset pulses from [0-9.]+ µs)?((, |; )busy waits up to [0-9]+ "
        "reads)?(; (nothing shown|pictures))");
    return std::regex_replace(text, measured, "$1$5");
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
    if (b.config.fault == Fault::NoGpiochip) {
        return kGpiochipOpenFailed;
    }
    for (const ChipDef& def : layout(b.config.board)) {
        if (def.number == gpioDev) {
            const int handle = b.new_handle();
            b.chip_of[handle] = def.link_to >= 0 ? def.link_to : def.number;
            return handle;
        }
    }
    return kGpiochipOpenFailed;
}

int lgGpiochipClose(int handle) {
    BoardState& b = board();
    Chip* chip = chip_of(b, handle);
    if (chip == nullptr) {
        return kBadHandle;
    }
    for (HeldLine& held : chip->lines) {
        if (held.line.claimed && held.owner == handle) {
            release(held);
        }
    }
    b.chip_of.erase(handle);
    return 0;
}

int lgGpioGetChipInfo(int handle, lgChipInfo_p chipInfo) {
    BoardState& b = board();
    const Chip* chip = chip_of(b, handle);
    if (chip == nullptr) {
        return kBadHandle;
    }
    // Through a link the kernel names the chip the link points at.
    chipInfo->lines = static_cast<std::uint32_t>(chip->def.lines);
    copy_text(chipInfo->name, sizeof chipInfo->name, "gpiochip" + std::to_string(chip->def.number));
    copy_text(chipInfo->label, sizeof chipInfo->label, chip->def.label);
    return 0;
}

int lgGpioGetLineInfo(int handle, int gpio, lgLineInfo_p lineInfo) {
    BoardState& b = board();
    int rc = 0;
    Chip* chip = nullptr;
    const HeldLine* held = find_line(b, handle, gpio, rc, &chip);
    if (held == nullptr) {
        return rc;
    }
    std::string user;
    std::uint32_t flags = 0;
    if (held->line.claimed) {
        user = program_name();
        flags = kLineInUse | (held->line.output ? kLineOutput : 0);
    } else if (const std::string kernel = on_header(b, *chip) ? held_outside(b.config, gpio) : "";
               !kernel.empty()) {
        user = kernel;
        flags = kLineInUse | (kernel.find("CS") != std::string::npos ? kLineOutput : 0);
    } else if (const std::string other = b.locks.holder(chip->def.number, gpio); !other.empty()) {
        user = other;
        flags = kLineInUse;
    }
    lineInfo->offset = static_cast<std::uint32_t>(gpio);
    lineInfo->lFlags = flags;
    copy_text(lineInfo->name, sizeof lineInfo->name,
              line_name(b.config.board, chip->def.number, gpio));
    copy_text(lineInfo->user, sizeof lineInfo->user, user);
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
    if (int rc = claim_for_use(b, handle, gpio, false, 0); rc < 0) {
        // The kernel refused the claim: the line is still not this handle's.
        return rc == kGpioBusy ? kGpioNotAllocated : rc;
    }
    const Chip& chip = *chip_of(b, handle);
    const Line& l = chip.lines[gpio].line;
    if (on_header(b, chip) && gpio == kBusyLine) {
        ++b.busy_reads;
        b.longest_wait = std::max(b.longest_wait, ++b.wait_reads);
        return b.panel.busy_line(Clock::now());
    }
    if (l.output) {
        return l.level;
    }
    // Nothing else is wired: an input floats to its pull.
    return (l.flags & LG_SET_PULL_UP) != 0 ? 1 : 0;
}

int lgGpioWrite(int handle, int gpio, int level) {
    BoardState& b = board();
    if (int rc = claim_for_use(b, handle, gpio, true, level); rc < 0) {
        return rc;
    }
    Chip& chip = *chip_of(b, handle);
    Line& l = chip.lines[gpio].line;
    l.level = level != 0 ? 1 : 0;
    if (!on_header(b, chip)) {
        return 0;
    }
    b.end_wait();
    if (b.config.trace) {
        b.events.push_back({Event::LineWrite, gpio, l.level, {}});
    }
    drive_header_line(b, gpio, l.level, false);
    return 0;
}

int lgSpiOpen(int spiDev, int spiChan, int spiBaud, int spiFlags) {
    BoardState& b = board();
    // SPI 0 with its two chip selects, as the board's configuration enables it.
    if (b.config.fault == Fault::NoSpi || spiDev != 0 || (spiChan != 0 && spiChan != 1) ||
        spiBaud <= 0) {
        return kSpiOpenFailed;
    }
    const int handle = b.new_handle();
    b.spi[handle] = {spiDev, spiChan, spiBaud, spiFlags & 3};
    return handle;
}

int lgSpiClose(int handle) {
    return board().spi.erase(handle) == 0 ? kBadHandle : 0;
}

int lgSpiRead(int handle, char* rxBuf, int count) {
    BoardState& b = board();
    if (int rc = check_spi_transfer(b, handle, count); rc < 0) {
        return rc;
    }
    // The panel has no data-out line: nothing drives MISO.
    std::memset(rxBuf, 0, static_cast<std::size_t>(count));
    return count;
}

int lgSpiWrite(int handle, const char* txBuf, int count) {
    BoardState& b = board();
    if (int rc = check_spi_transfer(b, handle, count); rc < 0) {
        return rc;
    }
    b.end_wait();
    if (!b.spi.at(handle).panel()) {
        return count;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(txBuf);
    if (b.config.trace) {
        b.events.push_back({Event::SpiWrite, -1, 0, {bytes, bytes + count}});
    }
    const HeldLine* dc = b.header_line(kDcLine);
    if (dc == nullptr || !dc->line.claimed) {
        // The kernel does not keep a second program off the SPI device: with another program
        // holding the panel's lines, these bytes land in the middle of its frames.
        const std::string other = b.locks.holder(header_chip(b.config.board), kDcLine);
        if (!other.empty()) {
            b.panel.report_breach("SPI bytes sent while GPIO 25 is held by " + other +
                                  ": they reach the panel that program is driving");
            return count;
        }
    }
    b.drove_panel = true;
    const bool is_data = dc != nullptr && dc->line.claimed && dc->line.level != 0;
    const auto now = Clock::now();
    for (int i = 0; i < count; ++i) {
        const int refreshes = b.panel.refreshes();
        const bool asleep = b.panel.asleep();
        b.panel.byte(is_data, bytes[i], now);
        if (b.panel.frame_bytes_received() == kSignalAfterFrameBytes) {
            signal_at(b, Config::Phase::Upload);
        } else if (b.panel.refreshes() != refreshes) {
            signal_at(b, Config::Phase::Refresh);
        } else if (b.panel.asleep() && !asleep) {
            signal_at(b, Config::Phase::Pause);
        }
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
    const int handle = b.new_handle();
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
    if (count > 0 && echo.empty()) {
        return kSerialNoData;
    }
    int n = 0;
    for (; n < count && !echo.empty(); ++n) {
        rxBuf[n] = static_cast<char>(echo.front());
        echo.pop_front();
    }
    return n;
}

int lgI2cOpen(int i2cDev, int i2cAddr, int i2cFlags) {
    BoardState& b = board();
    if (i2cDev < 0) {
        return LG_BAD_I2C_BUS;
    }
    if (i2cAddr < 0 || i2cAddr > kI2cMaxAddress) {
        return LG_BAD_I2C_ADDR;
    }
    // lgpio defines no I2C flags.
    if (i2cFlags != 0) {
        return LG_BAD_I2C_FLAGS;
    }
    // Of the buses, the board has /dev/i2c-1 alone.
    if (i2cDev != kI2cBus) {
        return kI2cOpenFailed;
    }
    const int handle = b.new_handle();
    b.i2c[handle] = i2cAddr;
    return handle;
}

int lgTxPwm(int handle, int gpio, float pwmFrequency, float pwmDutyCycle, int pwmOffset,
            int pwmCycles) {
    // Frequency 0 stops the line's PWM; the ranges are checked before the handle is looked at.
    if (pwmFrequency != 0.0f && (pwmFrequency < kPwmMinHz || pwmFrequency > kPwmMaxHz)) {
        return LG_BAD_PWM_FREQ;
    }
    if (pwmDutyCycle < 0.0f || pwmDutyCycle > kPwmMaxDuty) {
        return LG_BAD_PWM_DUTY;
    }
    BoardState& b = board();
    if (int rc = claim_for_use(b, handle, gpio, true, 0); rc < 0) {
        return rc;
    }
    b.pwm.push_back({gpio, pwmFrequency, pwmDutyCycle, pwmOffset, pwmCycles});
    // The board starts each entry at once, so the queue never holds more than the one just put.
    return kTxQueueEntries - 1;
}

void lguSleep(double sleepSecs) {
    board().sleeps.push_back(sleepSecs);
    if (sleepSecs > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(sleepSecs));
    }
}

}  // extern "C"
