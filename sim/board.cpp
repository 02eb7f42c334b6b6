// The simulated board: lgpio's calls over a model of a Raspberry Pi's header lines, its SPI,
// serial and I2C devices, with the panel wired to SPI 0.0 and GPIO 17 (reset), 25 (data or
// command) and 24 (busy). This file holds the board itself: starting it, what it reports and
// what tests read back; the devices answer in gpio.cpp, spi.cpp, serial.cpp, i2c.cpp and pwm.cpp.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "board_state.h"

namespace epdsim {
namespace detail {

BoardState::BoardState(const Config& c)
    : config(c), panel(c.timings, c.fault == Fault::BusyStuck), locks(c.run_dir) {
    for (const ChipDef& def : layout(c.board)) {
        if (def.link_to < 0) {
            chips[def.number] = {def, std::vector<HeldLine>(def.lines)};
        }
    }
}

BoardState::~BoardState() {
    for (auto& [number, chip] : chips) {
        for (HeldLine& held : chip.lines) {
            LineLocks::give_back(held.lock_fd);
        }
    }
}

namespace {

std::optional<BoardState> g_board;
bool g_summary_registered = false;

void print_summary();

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

}  // namespace

BoardState& board() {
    if (!g_board) {
        start_board(config_from_environment());
    }
    return *g_board;
}

}  // namespace detail

using namespace detail;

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
void report_now() {
    print_summary();
}

const std::vector<std::string>& breach_log() {
    return board().breaches;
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

namespace {

// Removes each `lead` NUMBER `unit` from `text`.
void erase_measurement(std::string& text, std::string_view lead, std::string_view unit) {
    for (std::size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at)) {
        const std::size_t number = at + lead.size();
        const std::size_t end = text.find_first_not_of("0123456789.", number);
        if (end != std::string::npos && end > number && text.compare(end, unit.size(), unit) == 0) {
            text.erase(at, end + unit.size() - at);
        } else {
            at = number;
        }
    }
}

}  // namespace

std::string without_measurements(const std::string& text) {
    std::string out = text;
    erase_measurement(out, "; reset pulses from ", " µs");
    erase_measurement(out, ", busy waits up to ", " reads");
    erase_measurement(out, "; busy waits up to ", " reads");
    return out;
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

using namespace epdsim::detail;

extern "C" {

void lguSleep(double sleepSecs) {
    board().sleeps.push_back(sleepSecs);
    if (sleepSecs > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(sleepSecs));
    }
}

}  // extern "C"
