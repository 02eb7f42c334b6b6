// The demo program end to end on the simulated board: what it prints, the pictures it leaves,
// its exit status, and what it does when the hardware is missing or broken.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "files.h"
#include "golden.h"
#include "run.h"
#include "sim_session.h"

extern const uint8_t gImage_1[16128];

namespace {

namespace fs = std::filesystem;
using epdtest::run;

const std::string kDemo = EPD_DEMO_PATH;
constexpr std::size_t kFrame = 16128;

const std::string kBringUp = "2.9inch epaper demo\r\nopen pi gpiochip\nInit gpio for lgpio\r\n";
const std::string kBringUpPi5 =
    "2.9inch epaper demo\r\nopen pi 5 gpiochip\nInit gpio for lgpio\r\n";

std::map<std::string, std::string> sim_env(const std::string& dir) {
    return {{"EPD_SIM_DIR", dir}, {"EPD_BUSY_TIMEOUT_MS", "5000"}};
}

// A stored picture (as the simulated panel saves its frames) as the landscape picture the demo's
// scene draws: logical (x, y) of the 384 x 168 image is panel pixel (y, 383 - x).
std::string landscape(const std::vector<uint8_t>& frame) {
    std::string out;
    for (unsigned y = 0; y < 168; ++y) {
        for (unsigned x = 0; x < 384; ++x) {
            const unsigned px = y;
            const unsigned py = 383 - x;
            // The stored codes 0 white, 1 yellow, 2 red, 3 black, drawn as the golden draws them.
            static constexpr char kStoredInkChar[4] = {'.', 'y', 'r', '#'};
            out += kStoredInkChar[(frame.at(py * 42 + px / 4) >> (6 - 2 * (px % 4))) & 3];
        }
        out += '\n';
    }
    return out;
}

// Checks the five pictures a whole run left in `dir`.
void expect_five_frames(const std::string& dir) {
    // As stored pictures: the demo's own, then all red, all yellow, the drawn scene (compared
    // with its golden picture below) and all white.
    const std::vector<std::vector<uint8_t>> frames = {
        std::vector<uint8_t>(gImage_1, gImage_1 + kFrame),
        std::vector<uint8_t>(kFrame, 0xAA),
        std::vector<uint8_t>(kFrame, 0x55),
        {},
        std::vector<uint8_t>(kFrame, 0x00)};
    for (std::size_t n = 0; n < frames.size(); ++n) {
        const std::string name = dir + "/frame-0" + std::to_string(n + 1);
        const std::vector<uint8_t> got = epdtest::read_bytes(name + ".bin");
        ASSERT_EQ(got.size(), kFrame) << name;
        if (frames[n].empty()) {
            epdtest::expect_golden(std::string(EPD_GOLDEN_DIR) + "/scene.txt", landscape(got));
        } else {
            EXPECT_EQ(got, frames[n]) << name;
        }
        EXPECT_TRUE(fs::exists(name + ".png")) << name;
    }
    EXPECT_FALSE(fs::exists(dir + "/frame-06.bin"));
}

// The boards as they are laid out: the demo takes the chip that carries the header's lines
// and says, on standard output, exactly what it says on every board.
struct LayoutCase {
    const char* name;
    const char* board;
    bool pi5;          // the CPU description names a Pi 5
    const char* chip;  // the line on standard error when the chip was searched for
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class DemoLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(DemoLayout, ShowsFivePicturesAndExitsZero) {
    const LayoutCase& c = GetParam();
    const epdtest::TempDir temp(std::string("demo-") + c.name);
    const std::string dir = temp.path();
    auto env = sim_env(dir);
    env["EPD_SIM_BOARD"] = c.board;
    if (c.pi5) {
        env["EPD_CPUINFO"] = epdtest::fake_cpuinfo("Model\t: Raspberry Pi 5 Model B Rev 1.0");
    }
    const auto r = run(kDemo, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.pi5 ? kBringUpPi5 : kBringUp);
    EXPECT_EQ(epdsim::without_measurements(r.err),
              std::string(c.chip) + "epd-sim: 5 refreshes, no protocol breaches; pictures in " +
                  dir + "/\n");
    expect_five_frames(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, DemoLayout,
    testing::Values(LayoutCase{"Pi3", "pi3", false, ""}, LayoutCase{"Pi4", "pi4", false, ""},
                    LayoutCase{"Pi5OldKernel", "pi5-old", true, ""},
                    LayoutCase{"Pi5", "pi5", true, "header lines on gpiochip0 (pinctrl-rp1)\n"},
                    LayoutCase{"Pi5WithLink", "pi5-link", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::string out;
    const char* hint;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class DemoFault : public testing::TestWithParam<FaultCase> {};

TEST_P(DemoFault, SaysWhatIsWrongAndExitsOne) {
    const FaultCase& c = GetParam();
    const epdtest::TempDir temp(std::string("fault-") + c.name);
    const std::string dir = temp.path();
    auto env = sim_env(dir);
    for (const auto& [name, value] : c.env) {
        env[name] = value;
    }
    const auto r = run(kDemo, env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.hint), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("protocol breach:"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir + "/frame-01.png"));
}

INSTANTIATE_TEST_SUITE_P(
    Hardware, DemoFault,
    testing::Values(
        FaultCase{"NoGpiochip",
                  {{"EPD_SIM_FAULT", "no-gpiochip"}},
                  "2.9inch epaper demo\r\ngpiochip0 open failed\nInit gpio for lgpio\r\n",
                  "gpio group"},
        FaultCase{"NoSpi",
                  {{"EPD_SIM_FAULT", "no-spi"}},
                  kBringUp + "lgpio lib init failed! \r\n",
                  "Enable SPI"},
        FaultCase{"LinesBusy",
                  {{"EPD_SIM_FAULT", "lines-busy"}},
                  kBringUp + "GPIO 17 is in use by python3\n",
                  "another program is driving the panel's lines"},
        FaultCase{"BusyStuck",
                  {{"EPD_SIM_FAULT", "busy-stuck"}, {"EPD_BUSY_TIMEOUT_MS", "200"}},
                  kBringUp + "e-Paper busy wait timed out\n",
                  "never signalled ready"}),
    [](const auto& info) { return std::string(info.param.name); });

// A signal at each phase of a run: the program stops at the next safe point, leaves the panel
// asleep (or held in reset, before it ever woke), says so and dies of the signal, after the
// simulated board's report.
struct SignalCase {
    const char* name;
    const char* signal;  // EPD_SIM_SIGNAL
    int dies_of;
    const char* says;
    int refreshes;  // a frame half sent is not refreshed; a refresh under way is waited out
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class DemoSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(DemoSignal, LeavesThePanelSafeAndExitsWithTheSignal) {
    const SignalCase& c = GetParam();
    const epdtest::TempDir temp(std::string("signal-") + c.name);
    const std::string dir = temp.path();
    auto env = sim_env(dir);
    env["EPD_SIM_SIGNAL"] = c.signal;
    const auto r = run(kDemo, env);
    EXPECT_EQ(r.signal, c.dies_of) << r.status << " " << r.err;
    EXPECT_EQ(r.out, kBringUp);
    const std::string summary =
        c.refreshes == 0 ? "epd-sim: 0 refreshes, no protocol breaches; nothing shown\n"
                         : "epd-sim: 1 refresh, no protocol breaches; pictures in " + dir + "/\n";
    // The first line comes at the signal, before the wait it announces (5 s each, twice).
    const std::string setting = c.signal;  // "TERM@3", say: the signal and when it comes
    const std::string signal_name = "SIG" + setting.substr(0, setting.find('@'));
    const std::string announced =
        "epd-demo: " + signal_name +
        ": waiting for the panel to finish and go to sleep (at most 10 s); a second signal "
        "quits at once and may leave the panel powered\n";
    EXPECT_EQ(epdsim::without_measurements(r.err),
              announced + std::string(c.says) + "\n" + summary);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, DemoSignal,
    testing::Values(
        SignalCase{"BringUp", "HUP@bring-up", SIGHUP,
                   "epd-demo: stopped by SIGHUP; the panel was left held in reset and its lines "
                   "are released",
                   0},
        SignalCase{"Upload", "TERM@upload", SIGTERM,
                   "epd-demo: stopped by SIGTERM; the panel is in deep sleep and its lines are "
                   "released",
                   0},
        SignalCase{"RefreshWait", "INT@refresh", SIGINT,
                   "epd-demo: stopped by SIGINT; the panel is in deep sleep and its lines are "
                   "released",
                   1},
        SignalCase{"Pause", "INT@pause", SIGINT,
                   "epd-demo: stopped by SIGINT; the panel is in deep sleep and its lines are "
                   "released",
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DemoAlone, ASecondDemoStopsWithoutTouchingTheFirstsPanel) {
    const epdtest::TempDir temp("two");
    const std::string dir = temp.path();
    // The first runs in the background; the second starts while it drives the panel.
    const auto r = run("sh -c '" + kDemo + " >" + dir + "/first.out 2>" + dir +
                           "/first.err & sleep 0.5; " + kDemo +
                           "; echo \"second $?\"; wait $!; "
                           "echo \"first $?\"'",
                       {{"EPD_SIM_DIR", dir + "/pictures"}, {"EPD_BUSY_TIMEOUT_MS", "5000"}});
    EXPECT_EQ(r.out, kBringUp + "GPIO 17 is in use by epd-demo\nsecond 1\nfirst 0\n");
    EXPECT_NE(r.err.find("another program is driving the panel's lines"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("protocol breach:"), std::string::npos) << r.err;
    const std::vector<uint8_t> err = epdtest::read_bytes(dir + "/first.err");
    const std::string first_err(err.begin(), err.end());
    EXPECT_EQ(epdsim::without_measurements(first_err),
              "epd-sim: 5 refreshes, no protocol breaches; pictures in " + dir + "/pictures/\n");
    expect_five_frames(dir + "/pictures");
}

TEST(DemoAlone, AHolderKilledOutrightFreesTheLines) {
    const epdtest::TempDir temp("killed");
    const std::string dir = temp.path();
    const auto r =
        run("sh -c '" + kDemo + " >/dev/null 2>&1 & sleep 0.5; kill -KILL $!; wait $!; " + kDemo +
                " >/dev/null; echo \"after $?\"'",
            {{"EPD_SIM_DIR", dir}, {"EPD_BUSY_TIMEOUT_MS", "5000"}});
    EXPECT_EQ(r.out, "after 0\n") << r.err;
}

TEST(DemoAlone, AProgramThatLeavesThePanelPoweredIsReported) {
    const auto r = run(EPD_LEAVE_AWAKE_PATH, {{"EPD_SIM_DIR", ""}});
    EXPECT_EQ(r.status, 0) << "the program's own status stays";
    EXPECT_NE(r.err.find("epd-sim: protocol breach: panel left powered on at exit\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("1 protocol breach"), std::string::npos) << r.err;
}

}  // namespace
