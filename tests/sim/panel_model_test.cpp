// The controller model on its own, with a clock the test moves by hand.
#include "panel_model.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "epd_panel.h"

namespace epdsim {
namespace {

// The model keeps its own figures for the hardware it stands in for; they must be those of the
// panel the rest of the tree draws for.
TEST(PanelModel, IsThePanelTheDriverDrawsFor) {
    EXPECT_EQ(kPanelWidth, int{EPD_WIDTH});
    EXPECT_EQ(kPanelHeight, int{EPD_HEIGHT});
    EXPECT_EQ(kFrameBytes, std::size_t{EPD_FRAME_BYTES});
}

using std::chrono::milliseconds;

// Plays the driver's side of the wires.
struct Wires {
    PanelModel panel{PanelTimings{}, false};
    Clock::time_point now{};
    std::vector<std::string> breaches;
    std::vector<int> frames;

    Wires() {
        panel.set_breach_sink([this](const std::string& line) { breaches.push_back(line); });
        panel.set_frame_sink([this](const FrameMemory&, int number) { frames.push_back(number); });
    }
    // A reset pulse as long as the driver's counted loop gives on these machines.
    void reset(std::chrono::microseconds low = std::chrono::microseconds(60)) {
        panel.reset_line(0, now);
        now += low;
        panel.reset_line(1, now);
    }
    void wait() { now += milliseconds(1000); }
    void command(std::uint8_t c, std::vector<std::uint8_t> data = {}) {
        panel.byte(false, c, now);
        for (std::uint8_t d : data) {
            panel.byte(true, d, now);
        }
    }
    void frame(std::size_t bytes, std::uint8_t value) {
        command(cmd::kStartFrame);
        for (std::size_t i = 0; i < bytes; ++i) {
            panel.byte(true, value, now);
        }
    }
    // Reset, the resolution, power-on: what a refresh needs.
    void set_up() {
        reset();
        wait();
        command(cmd::kResolution, {0x00, 0xA8, 0x01, 0x80});
        command(cmd::kPowerOn);
        wait();
    }
};

TEST(PanelModel, CleanCycleShowsTheFrameWithoutBreach) {
    Wires w;
    w.set_up();
    EXPECT_TRUE(w.panel.powered());
    EXPECT_TRUE(w.panel.configured_for_panel());
    w.frame(kFrameBytes, 0xE4);
    w.command(cmd::kRefresh, {0x00});
    EXPECT_EQ(w.panel.busy_line(w.now), 0) << "busy while it redraws";
    w.wait();
    EXPECT_EQ(w.panel.busy_line(w.now), 1);
    EXPECT_EQ(w.frames, std::vector<int>{1});
    EXPECT_EQ(w.panel.shown()[0], 0xE4);
    EXPECT_EQ(w.panel.shown()[kFrameBytes - 1], 0xE4);
    EXPECT_TRUE(w.breaches.empty()) << w.breaches.front();
}

TEST(PanelModel, DeepSleepIgnoresAllButAReset) {
    Wires w;
    w.set_up();
    w.command(cmd::kPowerOff);
    w.wait();
    w.command(cmd::kDeepSleep, {0x00});  // a wrong check code does not put it to sleep
    EXPECT_FALSE(w.panel.asleep());
    w.command(cmd::kDeepSleep, {0xA5});
    EXPECT_TRUE(w.panel.asleep());
    w.command(cmd::kPowerOn);
    ASSERT_EQ(w.breaches.size(), 1u);
    EXPECT_NE(w.breaches[0].find("deep sleep"), std::string::npos) << w.breaches[0];
    EXPECT_FALSE(w.panel.powered());
    w.reset();
    EXPECT_FALSE(w.panel.asleep());
    EXPECT_EQ(w.panel.resets(), 2);
}

struct BreachCase {
    const char* name;
    void (*play)(Wires&);
    const char* says;
};

const BreachCase kBreaches[] = {
    {"ByteWhileResetLow",
     [](Wires& w) {
         w.panel.reset_line(0, w.now);
         w.command(0x4D, {0x78});
     },
     "command 0x4D sent while reset is held low"},
    {"ByteWhileBusyAfterReset", [](Wires& w) { w.reset(), w.command(0x4D); },
     "command 0x4D sent while the panel is busy"},
    {"ByteWhileBusyAfterPowerOn",
     [](Wires& w) {
         w.set_up();
         w.command(cmd::kPowerOn);
         w.command(cmd::kStartFrame);
     },
     "command 0x10 sent while the panel is busy"},
    {"DataWithNoCommand", [](Wires& w) { w.reset(), w.wait(), w.panel.byte(true, 0x78, w.now); },
     "data byte 0x78 with no command before it"},
    {"ShortFrame",
     [](Wires& w) {
         w.set_up();
         w.frame(kFrameBytes - 1, 0x55);
         w.command(cmd::kRefresh, {0x00});
     },
     "refresh after 16127 frame bytes"},
    {"LongFrame",
     [](Wires& w) {
         w.set_up();
         w.frame(kFrameBytes + 1, 0x55);
         w.command(cmd::kRefresh, {0x00});
     },
     "refresh after 16129 frame bytes"},
    {"RefreshWithoutResolution",
     [](Wires& w) {
         w.reset(), w.wait();
         w.command(cmd::kResolution, {0x00, 0x80, 0x01, 0x28});  // 128 x 296
         w.command(cmd::kPowerOn), w.wait();
         w.frame(kFrameBytes, 0x55);
         w.command(cmd::kRefresh, {0x00});
     },
     "before the controller was set up for 168 x 384"},
    {"RefreshWithoutPowerOn",
     [](Wires& w) {
         w.reset(), w.wait();
         w.command(cmd::kResolution, {0x00, 0xA8, 0x01, 0x80});
         w.frame(kFrameBytes, 0x55);
         w.command(cmd::kRefresh, {0x00});
     },
     "refresh before power-on"},
};

void PrintTo(const BreachCase& c, std::ostream* os) {
    *os << c.name;
}

class PanelBreach : public testing::TestWithParam<BreachCase> {};

TEST_P(PanelBreach, IsReportedOnceByName) {
    Wires w;
    GetParam().play(w);
    ASSERT_EQ(w.breaches.size(), 1u);
    EXPECT_EQ(w.breaches[0].rfind("epd-sim: protocol breach: ", 0), 0u) << w.breaches[0];
    EXPECT_NE(w.breaches[0].find(GetParam().says), std::string::npos) << w.breaches[0];
    EXPECT_EQ(w.panel.breaches(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, PanelBreach, testing::ValuesIn(kBreaches),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PanelModel, ARunOfRefusedBytesIsOneBreach) {
    Wires w;
    w.set_up();
    w.command(cmd::kPowerOff), w.wait();
    w.command(cmd::kDeepSleep, {0xA5});
    w.frame(kFrameBytes, 0x00);
    EXPECT_EQ(w.breaches.size(), 1u);
    EXPECT_EQ(w.panel.refused_bytes(), kFrameBytes + 1);
    EXPECT_EQ(w.panel.refreshes(), 0);
}

TEST(PanelModel, StuckBusyNeverRises) {
    PanelModel panel{PanelTimings{}, true};
    Clock::time_point now{};
    panel.reset_line(0, now);
    panel.reset_line(1, now + milliseconds(1));
    EXPECT_EQ(panel.busy_line(now + std::chrono::hours(1)), 0);
}

TEST(PanelModel, AResetPulseShorterThanTheMinimumDoesNotReset) {
    using std::chrono::microseconds;
    Wires w;
    w.set_up();
    w.command(cmd::kPowerOff), w.wait();
    w.command(cmd::kDeepSleep, {0xA5});
    // The line is low from its first low write, however often it is written low again.
    w.panel.reset_line(0, w.now);
    w.now += microseconds(6);
    w.panel.reset_line(0, w.now);
    w.now += microseconds(3);
    w.panel.reset_line(1, w.now);
    EXPECT_TRUE(w.panel.asleep()) << "9 us is too short";
    ASSERT_EQ(w.breaches.size(), 1u);
    EXPECT_EQ(w.breaches[0],
              "epd-sim: protocol breach: reset pulse of 9.0 µs is shorter than the controller's "
              "minimum of 10 µs: it was not reset");
    const int resets = w.panel.resets();
    w.reset(microseconds(10));
    EXPECT_FALSE(w.panel.asleep()) << "exactly the minimum resets it";
    EXPECT_EQ(w.panel.resets(), resets + 1);
    EXPECT_EQ(w.breaches.size(), 1u);
    EXPECT_EQ(w.panel.shortest_reset_pulse(), microseconds(9));
    EXPECT_EQ(format_micros(microseconds(63)), "63 µs");
}

}  // namespace
}  // namespace epdsim
