// The panel object on the simulated board: what reaches the panel, and that it is left asleep
// with its lines and SPI released however the program ends.
#include "epaper29.hpp"

#include <gtest/gtest.h>
#include <lgpio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "epd_sim.h"
#include "kd_lgpio.h"
#include "sim_session.h"

namespace {

using epaper29::Colour;
using epaper29::Frame;
using epaper29::Panel;

class PanelTest : public testing::Test {
   protected:
    void SetUp() override { start(epdtest::quiet_board()); }
    void TearDown() override {
        EXPECT_TRUE(epdsim::breach_log().empty()) << epdsim::breach_log().front();
    }
    static void start(const epdsim::Config& config) {
        epdsim::reset(config);
        EPD_SetBusyTimeout(2000);
    }
    // The driver's own lines go to standard output; keep them out of the test log.
    static Panel open_quietly() {
        testing::internal::CaptureStdout();
        try {
            Panel panel;
            testing::internal::GetCapturedStdout();
            return panel;
        } catch (...) {
            testing::internal::GetCapturedStdout();
            throw;
        }
    }
    static bool released() {
        const bool lines_free = !epdsim::line(RST_LINE).claimed && !epdsim::line(DC_LINE).claimed &&
                                !epdsim::line(BUSY_LINE).claimed;
        char byte = 0;
        return lines_free && lgSpiWrite(SPI_handle, &byte, 1) < 0;
    }
    static bool shows(const std::vector<std::uint8_t>& frame) {
        const auto& shown = epdsim::panel().shown();
        return std::equal(frame.begin(), frame.end(), shown.begin(), shown.end());
    }
};

TEST_F(PanelTest, ShowsAFrameAsDrawnAndSleeps) {
    Frame frame(epaper29::Rotation::Landscape);
    frame.text(10, 10, "C++", Font24, Colour::Red);
    frame.circle(200, 80, 40, Colour::Yellow, true);
    {
        Panel panel = open_quietly();
        panel.show(frame);
        EXPECT_TRUE(panel.asleep());
        EXPECT_TRUE(epdsim::panel().asleep()) << "a show ends in deep sleep";
        EXPECT_FALSE(epdsim::panel().powered());
    }
    EXPECT_TRUE(shows({frame.bytes().begin(), frame.bytes().end()}));
    EXPECT_TRUE(released());
}

TEST_F(PanelTest, StaysAwakeWhenAskedAndTheNextShowStartsWithTheFrame) {
    Panel panel = open_quietly();
    panel.fill(Colour::Red, epaper29::After::StayAwake);
    EXPECT_FALSE(panel.asleep());
    EXPECT_TRUE(epdsim::panel().powered());
    Frame frame;
    frame.text(10, 10, "next", Font24, Colour::Black);
    panel.show(frame);
    EXPECT_EQ(epdsim::panel().resets(), 1) << "no reset and set-up between the two";
    EXPECT_EQ(epdsim::panel().refreshes(), 2);
    EXPECT_TRUE(shows({frame.bytes().begin(), frame.bytes().end()}));
    EXPECT_TRUE(epdsim::panel().asleep());
}

// The panel's waits sleep and its frames go out in bulk, whatever the program set before.
TEST_F(PanelTest, WaitsWithoutSpinningAndSendsFramesInBulk) {
    EPD_SetIoMode(EpdIoMode::Demo);
    epdsim::Config config = epdtest::quiet_board();
    config.timings.refresh = std::chrono::milliseconds(100);
    start(config);
    Panel panel = open_quietly();
    panel.fill(Colour::Yellow);
    std::size_t transfers = 0;
    for (const epdsim::Event& e : epdsim::events()) {
        transfers += e.kind == epdsim::Event::SpiWrite && e.bytes.size() > 1 ? 1 : 0;
    }
    EXPECT_EQ(transfers, 4u);
    // A tight loop reads the line hundreds of thousands of times in 100 ms.
    EXPECT_LT(epdsim::busy_reads_longest_wait(), 100u);
}

TEST_F(PanelTest, FillsWithEachInk) {
    Panel panel = open_quietly();
    for (Colour colour : {Colour::Black, Colour::White, Colour::Yellow, Colour::Red}) {
        panel.fill(colour);
        const auto code = static_cast<std::uint8_t>(static_cast<int>(colour) * 0x55);
        EXPECT_TRUE(shows(std::vector<std::uint8_t>(EPD_FRAME_BYTES, code)))
            << "colour " << static_cast<int>(colour);
    }
    EXPECT_EQ(epdsim::panel().refreshes(), 4);
}

TEST_F(PanelTest, ShowsAStoredPictureInPanelCodes) {
    // Picture codes 0 white, 1 yellow, 2 red, 3 black, one of each in every byte.
    const std::vector<std::uint8_t> stored(EPD_FRAME_BYTES, 0x1B);
    Panel panel = open_quietly();
    panel.show_stored(stored);
    const std::uint8_t panel_byte = EPD_WHITE << 6 | EPD_YELLOW << 4 | EPD_RED << 2 | EPD_BLACK;
    EXPECT_TRUE(shows(std::vector<std::uint8_t>(EPD_FRAME_BYTES, panel_byte)));
}

TEST_F(PanelTest, RefusesAPictureOfTheWrongSizeWithoutTouchingThePanel) {
    Panel panel = open_quietly();
    const std::vector<std::uint8_t> short_picture(EPD_FRAME_BYTES - 1);
    EXPECT_THROW(panel.show_stored(short_picture), epdconv::BadInput);
    EXPECT_THROW(panel.show_picture("/nonexistent/picture.png"), epdconv::BadInput);
    EXPECT_EQ(epdsim::panel().resets(), 0);
    EXPECT_TRUE(panel.asleep());
}

TEST_F(PanelTest, DestroyingAnAwakePanelPutsItToSleep) {
    {
        Panel panel = open_quietly();
        panel.fill(Colour::Red, epaper29::After::StayAwake);
        EXPECT_FALSE(epdsim::panel().asleep());
    }
    EXPECT_TRUE(epdsim::panel().asleep());
    EXPECT_TRUE(released());
}

TEST_F(PanelTest, ReportsABoardThatCannotBeBroughtUpWithItsCause) {
    struct Case {
        epdsim::Fault fault;
        const char* what;
        const char* cause;
    };
    for (const Case& c :
         {Case{epdsim::Fault::NoGpiochip,
               "the board could not be brought up: gpiochip0 open failed", "gpio group"},
          Case{epdsim::Fault::NoSpi, "the board could not be brought up: lgpio lib init failed!",
               "Enable SPI"}}) {
        epdsim::Config config = epdtest::quiet_board();
        config.fault = c.fault;
        start(config);
        try {
            open_quietly();
            ADD_FAILURE() << "no error for " << c.cause;
        } catch (const epaper29::Error& e) {
            EXPECT_STREQ(e.what(), c.what);
            EXPECT_NE(e.cause().find(c.cause), std::string::npos) << e.cause();
        }
        EXPECT_TRUE(released()) << c.cause;
        // Nothing is left open to stop the next attempt.
        start(epdtest::quiet_board());
        EXPECT_NO_THROW(open_quietly()) << c.cause;
    }
}

TEST_F(PanelTest, APanelThatNeverAnswersThrowsAndIsStillReleased) {
    epdsim::Config config = epdtest::quiet_board();
    config.fault = epdsim::Fault::BusyStuck;
    start(config);
    {
        Panel panel = open_quietly();
        EPD_SetBusyTimeout(20);
        testing::internal::CaptureStdout();
        try {
            panel.show(Frame());
            ADD_FAILURE() << "no error from a panel stuck busy";
        } catch (const epaper29::Error& e) {
            EXPECT_NE(e.cause().find("BUSY to GPIO 24"), std::string::npos) << e.cause();
        }
        testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(released());
}

TEST_F(PanelTest, MovesButOnlyOneIsOpenAtATime) {
    Panel first = open_quietly();
    EXPECT_THROW(open_quietly(), epaper29::Error);

    Panel second = std::move(first);
    second.fill(Colour::Yellow);
    // The moved-from panel owns nothing: using it is an error, not a second owner.
    EXPECT_THROW(first.fill(Colour::Red), epaper29::Error);  // NOLINT(bugprone-use-after-move)
    { Panel third = std::move(second); }
    EXPECT_TRUE(epdsim::panel().asleep());
    EXPECT_TRUE(released());
    EXPECT_NO_THROW(open_quietly());
}

// catch_signals() and die_of_stop_signal(), in a child process each: a signal asks the panel
// to stop, a refresh is not started, and the program ends killed by the signal; one the
// program was started with ignored stays ignored.
TEST(PanelSignals, AStopEndsInTheSignalsDeathAndIgnoredSignalsStayIgnored) {
    const struct {
        const char* name;
        bool ignored_at_start;
        int dies_of;  // 0: exits 0
    } cases[] = {{"caught", false, SIGTERM}, {"ignored at start", true, 0}};
    for (const auto& c : cases) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            epdsim::reset(epdtest::quiet_board());
            if (c.ignored_at_start) {
                signal(SIGTERM, SIG_IGN);
            }
            epaper29::catch_signals();
            try {
                Panel panel;
                raise(SIGTERM);
                panel.fill(Colour::Red);
            } catch (const epaper29::Error&) {
                // Stopped: the panel went to sleep as it was destroyed.
            }
            if (epaper29::stop_signal() != 0) {
                epaper29::die_of_stop_signal();
            }
            _exit(epdsim::panel().refreshes() == 1 ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (c.dies_of != 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.dies_of) << c.name;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        }
    }
}

}  // namespace
