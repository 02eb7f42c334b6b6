// On the simulated panel: a converted picture shows as its preview says, and epd-show behaves
// as the demo does when the board or the panel fails.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "2in9_epd.h"
#include "epd_convert.h"
#include "epd_sim.h"
#include "files.h"
#include "frame_writer.h"
#include "panel_inks.h"
#include "pictures.h"
#include "run.h"

namespace {

using epdtest::TempDir;

const std::string kConvert = EPD_CONVERT_BIN;
const std::string kShow = EPD_SHOW_BIN;
const std::string kDemo = EPD_DEMO_BIN;

// A picture with a corner of each ink and gradients between, so that all four inks and the
// orientation show.
epdconv::Picture corners(int w, int h) {
    epdconv::Picture p = epdtest::flat(w, h, 0, 0, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* px = &p.rgba[static_cast<std::size_t>(y * w + x) * 4];
            const bool left = x < w / 2, top = y < h / 2;
            const std::uint8_t shade = static_cast<std::uint8_t>(255 * x / w);
            if (top && left) {
                px[0] = px[1] = px[2] = 255;
            } else if (top) {
                px[0] = 255, px[1] = 230, px[2] = shade / 4;
            } else if (left) {
                px[0] = 220, px[1] = px[2] = shade / 8;
            }
        }
    }
    return p;
}

// Converts with the command, shows the .bin with PIC_display on a fresh simulated board, and
// compares what the panel shows with the preview, pixel for pixel.
void round_trip(bool landscape) {
    TempDir dir;
    epdtest::write_bytes(dir / "in.png", epdtest::png_of(corners(landscape ? 400 : 200, 300)));
    const auto r = epdtest::run(dir.path(), kConvert + " in.png out.bin --preview p.png" +
                                                (landscape ? " --landscape" : ""));
    ASSERT_EQ(r.status, 0) << r.err;

    epdsim::Config config;
    config.picture_dir.clear();
    config.report = false;
    epdsim::reset(config);
    const std::vector<std::uint8_t> stored = epdconv::load_stored(dir / "out.bin");
    ASSERT_TRUE(EPD_GPIO_Init());
    ASSERT_TRUE(EPD_HW_Init());
    ASSERT_TRUE(PIC_display(stored.data()));
    ASSERT_TRUE(EPD_DeepSleep());
    EXPECT_TRUE(epdsim::breach_log().empty());

    const epdconv::Picture preview = epdconv::load_picture(dir / "p.png");
    ASSERT_EQ(preview.width, landscape ? 384 : 168);
    int inks_seen[4] = {};
    for (int y = 0; y < preview.height; ++y) {
        for (int x = 0; x < preview.width; ++x) {
            const int px = landscape ? y : x;
            const int py = landscape ? 383 - x : y;
            const int code = epdsim::frame_pixel(epdsim::panel().shown(), px, py);
            ++inks_seen[code];
            const epd::Rgb& ink = epd::kPanelInks[static_cast<std::size_t>(code)];
            const std::uint8_t* got =
                &preview.rgba[static_cast<std::size_t>(y * preview.width + x) * 4];
            ASSERT_EQ(got[0], ink.r) << x << "," << y;
            ASSERT_EQ(got[1], ink.g) << x << "," << y;
            ASSERT_EQ(got[2], ink.b) << x << "," << y;
        }
    }
    for (int n : inks_seen) {
        EXPECT_GT(n, 0);
    }
    // The white corner is the picture's top left, wherever that lands on the panel.
    EXPECT_EQ(epdsim::frame_pixel(epdsim::panel().shown(), 0, landscape ? 383 : 0), EPD_WHITE);
}

TEST(RoundTrip, PortraitShowsAsPreviewed) {
    round_trip(false);
}
TEST(RoundTrip, LandscapeShowsAsPreviewed) {
    round_trip(true);
}

TEST(ShowCommand, LeavesItsPictureLikeTheDemo) {
    TempDir dir;
    epdtest::write_bytes(dir / "in.png", epdtest::png_of(corners(168, 384)));
    const std::vector<std::uint8_t> stored =
        epdconv::convert(epdconv::load_picture(dir / "in.png"), {});
    epdtest::write_bytes(dir / "in.bin", stored);
    for (const char* file : {"in.png", "in.bin"}) {
        const auto r = epdtest::run(dir.path(), "EPD_SIM_DIR=sim " + kShow + " " + file);
        ASSERT_EQ(r.status, 0) << r.err;
        // The bring-up lines are the demo's alone (a command shows them with --verbose).
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(epdsim::without_measurements(r.err),
                  "epd-sim: 1 refresh, no protocol breaches; pictures in sim/\n");
        // The simulated panel's .bin is the stored picture it was shown.
        EXPECT_EQ(epdtest::read_bytes(dir / "sim/frame-01.bin"), stored);
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "sim/frame-01.png"));
    }
}

TEST(ShowCommand, FaultsAsTheDemo) {
    // The demo's failure line (its last on standard output) on standard error before the same
    // hint, nothing on standard output, the same status.
    TempDir dir;
    epdtest::write_bytes(dir / "in.bin", std::vector<std::uint8_t>(16128, 0));
    const struct {
        const char* fault;
        const char* failure;  // the line the demo prints among its own on standard output
    } cases[] = {{"no-gpiochip", "gpiochip0 open failed"},
                 {"no-spi", "lgpio lib init failed!"},
                 {"busy-stuck", "e-Paper busy wait timed out"},
                 {"lines-busy", "GPIO 17 is in use by python3"}};
    for (const auto& [fault, failure] : cases) {
        const std::string env =
            std::string("EPD_SIM_DIR=sim EPD_BUSY_TIMEOUT_MS=50 EPD_SIM_FAULT=") + fault + " ";
        const auto show = epdtest::run(dir.path(), env + kShow + " in.bin");
        const auto demo = epdtest::run(dir.path(), env + kDemo);
        const std::string banner = "2.9inch epaper demo\r\n";
        ASSERT_EQ(demo.out.substr(0, banner.size()), banner);
        EXPECT_EQ(show.status, 1) << fault;
        EXPECT_EQ(show.status, demo.status) << fault;
        EXPECT_EQ(show.out, "") << fault;
        EXPECT_NE(demo.out.find(failure), std::string::npos) << fault << ": " << demo.out;
        EXPECT_EQ(epdsim::without_measurements(show.err),
                  failure + std::string("\n") + epdsim::without_measurements(demo.err))
            << fault;
        EXPECT_NE(show.err.find("hint: "), std::string::npos) << fault;
    }
}

TEST(ShowCommand, StopsOnASignalWithThePanelAsleep) {
    TempDir dir;
    epdtest::write_bytes(dir / "in.bin", std::vector<std::uint8_t>(16128, 0));
    const auto r = epdtest::run(
        dir.path(), "exec env EPD_SIM_DIR=sim EPD_SIM_SIGNAL=INT@upload " + kShow + " in.bin");
    EXPECT_EQ(r.signal, SIGINT) << r.status;
    EXPECT_EQ(epdsim::without_measurements(r.err),
              "epd-show: SIGINT: waiting for the panel to finish and go to sleep (at most 120 s); "
              "a second signal quits at once and may leave the panel powered\n"
              "epd-show: stopped by SIGINT; the panel is in deep sleep and its lines are "
              "released\nepd-sim: 0 refreshes, no protocol breaches; nothing shown\n");
}

TEST(ShowCommand, BadInputNeverReachesThePanel) {
    TempDir dir;
    epdtest::write_bytes(dir / "short.bin", std::vector<std::uint8_t>(16000, 0));
    epdtest::write_bytes(dir / "photo.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F'});
    epdtest::write_bytes(dir / "notes.txt", {'h', 'i', '\n'});
    struct Case {
        const char* args;
        const char* says;
    };
    const Case cases[] = {
        {"short.bin", "short.bin: wrong size for a stored picture: 16000 bytes, not 16128"},
        {"missing.bin", "missing.bin: cannot read"},
        {"photo.jpg", "photo.jpg: truncated JPEG"},
        {"notes.txt", "notes.txt: not a PNG, JPEG or WebP picture"},
        {"--upside-down short.bin", "unknown option --upside-down"},
    };
    for (const Case& c : cases) {
        const auto r = epdtest::run(dir.path(), "EPD_SIM_DIR=sim " + kShow + " " + c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "sim")) << c.args;
    }
}

}  // namespace
