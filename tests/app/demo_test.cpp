// The demo program end to end on the simulated board: what it prints, the pictures it leaves,
// its exit status, and what it does when the hardware is missing or broken.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "golden.h"
#include "sim_session.h"

extern const uint8_t gImage_1[16128];

namespace {

namespace fs = std::filesystem;
using epdtest::run;

const std::string kDemo = EPD_DEMO_PATH;
constexpr std::size_t kFrame = 16128;

const std::string kBringUp = "2.9inch epaper demo\r\nopen pi gpiochip\nInit gpio for lgpio\r\n";

std::map<std::string, std::string> sim_env(const std::string& dir) {
    return {{"EPD_SIM_DIR", dir}, {"EPD_BUSY_TIMEOUT_MS", "5000"}};
}

// A packed panel frame as the landscape picture the demo's scene draws: logical (x, y) of the
// 384 x 168 image is panel pixel (y, 383 - x).
std::string landscape(const std::vector<uint8_t>& frame) {
    std::string out;
    for (unsigned y = 0; y < 168; ++y) {
        for (unsigned x = 0; x < 384; ++x) {
            const unsigned px = y;
            const unsigned py = 383 - x;
            out += epdtest::kInkChar[(frame.at(py * 42 + px / 4) >> (6 - 2 * (px % 4))) & 3];
        }
        out += '\n';
    }
    return out;
}

TEST(Demo, ShowsFivePicturesAndExitsZero) {
    const std::string dir = epdtest::temp_dir("demo");
    const auto r = run(kDemo, sim_env(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kBringUp);
    EXPECT_EQ(r.err, "epd-sim: 5 refreshes, no protocol breaches; pictures in " + dir + "/\n");

    // The stored picture, converted to panel codes, then all red, all yellow, the drawn scene
    // (compared with its golden picture below) and all white.
    std::vector<uint8_t> picture(kFrame);
    const uint8_t panel_code[4] = {1, 2, 3, 0};
    for (std::size_t i = 0; i < kFrame; ++i) {
        for (int shift = 0; shift < 8; shift += 2) {
            picture[i] |= panel_code[(gImage_1[i] >> shift) & 3] << shift;
        }
    }
    const std::vector<std::vector<uint8_t>> frames = {picture,
                                                      std::vector<uint8_t>(kFrame, 0xFF),
                                                      std::vector<uint8_t>(kFrame, 0xAA),
                                                      {},
                                                      std::vector<uint8_t>(kFrame, 0x55)};
    for (std::size_t n = 0; n < frames.size(); ++n) {
        const std::string name = dir + "/frame-0" + std::to_string(n + 1);
        const std::vector<uint8_t> got = epdtest::read_file(name + ".bin");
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
    const std::string dir = epdtest::temp_dir(std::string("fault-") + c.name);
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
        FaultCase{"BusyStuck",
                  {{"EPD_SIM_FAULT", "busy-stuck"}, {"EPD_BUSY_TIMEOUT_MS", "200"}},
                  kBringUp + "e-Paper busy wait timed out\n",
                  "never signalled ready"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DemoBoard, APi5WithoutChip4IsToldSo) {
    const std::string path = epdtest::fake_cpuinfo_dir("Model\t: Raspberry Pi 5 Model B Rev 1.0");
    const std::string dir = epdtest::temp_dir("pi5");
    auto env = sim_env(dir);
    env["PATH"] = path + ":" + std::getenv("PATH");
    const auto r = run(kDemo, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "2.9inch epaper demo\r\ngpiochip4 open failed\nInit gpio for lgpio\r\n");

    env["EPD_SIM_BOARD"] = "pi5";
    env["EPD_SIM_FAULT"] = "no-spi";  // stops right after the bring-up: enough to see the chip
    const auto pi5 = run(kDemo, env);
    EXPECT_EQ(pi5.out.substr(0, pi5.out.find("Init")),
              "2.9inch epaper demo\r\nopen pi 5 gpiochip\n");
}

}  // namespace
