// A model of the panel's controller as the driver sees it over its wires: the reset line, the
// data/command line, the SPI bytes and the busy line. It decodes the byte stream into
// controller state (registers, power, frame memory, sleep), holds busy low while the
// controller works, and names every protocol breach it sees. It knows nothing of lgpio, files
// or pictures: the board feeds it and the frame writer draws what it shows.
#ifndef EPD_SIM_PANEL_MODEL_H
#define EPD_SIM_PANEL_MODEL_H

#include "epaper29_export.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace epdsim {

using Clock = std::chrono::steady_clock;

// The panel: 168 x 384 pixels at 2 bits, four to a byte. The model's own figures, as the
// hardware has them; a test holds them to the ones the driver is built with.
inline constexpr int kPanelWidth = 168;
inline constexpr int kPanelHeight = 384;
inline constexpr std::size_t kFrameBytes = kPanelWidth / 4 * kPanelHeight;  // 16,128

// The commands the model acts on. All others are stored as registers and otherwise ignored.
namespace cmd {
inline constexpr std::uint8_t kPowerOff = 0x02;
inline constexpr std::uint8_t kPowerOn = 0x04;
inline constexpr std::uint8_t kDeepSleep = 0x07;
inline constexpr std::uint8_t kStartFrame = 0x10;
inline constexpr std::uint8_t kRefresh = 0x12;
inline constexpr std::uint8_t kResolution = 0x61;
}  // namespace cmd

// The check code that must follow the deep-sleep command, so that a stray 0x07 cannot put the
// controller to sleep.
inline constexpr std::uint8_t kDeepSleepCheck = 0xA5;

// How long the controller holds busy low for each kind of work, and how long its reset line
// must stay low for a reset to take.
struct PanelTimings {
    Clock::duration reset = std::chrono::milliseconds(2);
    Clock::duration power = std::chrono::milliseconds(5);
    Clock::duration refresh = std::chrono::milliseconds(20);
    // The controller's data sheet asks for at least 10 us.
    Clock::duration reset_min = std::chrono::microseconds(10);
};

// "63 µs", or "2.4 µs" below 10 µs, where the tenths still matter.
EPAPER29_API std::string format_micros(Clock::duration d);

using FrameMemory = std::array<std::uint8_t, kFrameBytes>;

class EPAPER29_API PanelModel {
   public:
    // Called after each refresh with what the panel now shows and the refresh's number (from 1).
    using FrameSink = std::function<void(const FrameMemory& shown, int number)>;
    // Called once for each breach with a one-line description.
    using BreachSink = std::function<void(const std::string& line)>;

    PanelModel(PanelTimings timings, bool busy_stuck);

    void set_frame_sink(FrameSink sink) { frame_sink_ = std::move(sink); }
    void set_breach_sink(BreachSink sink) { breach_sink_ = std::move(sink); }

    // The board's side of the wires.
    void reset_line(int level, Clock::time_point now);
    void byte(bool is_data, std::uint8_t value, Clock::time_point now);
    int busy_line(Clock::time_point now) const;
    // A breach the board sees around the panel (its lines, other programs), counted and reported
    // with the panel's own.
    void report_breach(const std::string& line) { report(line); }

    // What the controller holds, for tests.
    bool asleep() const { return asleep_; }
    bool powered() const { return powered_; }
    bool in_reset() const { return in_reset_; }
    int resets() const { return resets_; }
    // The shortest time the reset line was held low, low edge to high edge, if it ever rose.
    std::optional<Clock::duration> shortest_reset_pulse() const { return shortest_pulse_; }
    int refreshes() const { return refreshes_; }
    int breaches() const { return breaches_; }
    // Bytes the controller did not take: every byte of every breach of the byte stream.
    std::size_t refused_bytes() const { return refused_; }
    std::size_t frame_bytes_received() const { return frame_bytes_; }
    const FrameMemory& memory() const { return memory_; }
    const FrameMemory& shown() const { return shown_; }
    // The data bytes last written to a register command, or an empty vector.
    std::vector<std::uint8_t> reg(std::uint8_t command) const;
    bool configured_for_panel() const;

   private:
    enum class Breach { None, InReset, Busy, NoCommand, Asleep };

    void command(std::uint8_t value, Clock::time_point now);
    void data(std::uint8_t value, Clock::time_point now);
    void refresh(Clock::time_point now);
    void report(const std::string& line);
    // Bytes refused one after another for the same reason make one breach, not thousands.
    void refuse(Breach why, bool is_data, std::uint8_t value);
    void end_refusal_run();

    PanelTimings timings_;
    bool busy_stuck_;
    FrameSink frame_sink_;
    BreachSink breach_sink_;

    bool in_reset_ = false;
    bool asleep_ = false;
    bool powered_ = false;
    bool have_command_ = false;
    std::uint8_t command_ = 0;
    std::size_t data_index_ = 0;
    Clock::time_point busy_until_{};
    std::map<std::uint8_t, std::vector<std::uint8_t>> registers_;
    FrameMemory memory_{};
    FrameMemory shown_{};
    std::size_t frame_bytes_ = 0;

    Clock::time_point reset_fell_{};
    std::optional<Clock::duration> shortest_pulse_;
    int resets_ = 0;
    int refreshes_ = 0;
    int breaches_ = 0;
    Breach run_ = Breach::None;
    std::size_t refused_ = 0;
};

}  // namespace epdsim

#endif
