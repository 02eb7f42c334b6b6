// The panel object on the simulated board: what reaches the panel, and that it is left asleep
// with its lines and SPI released however the program ends.
#include "epaper29.hpp"

#include <gtest/gtest.h>
#include <lgpio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "2in9_epd.h"
#include "epd_sim.h"
#include "kd_lgpio.h"
#include "sim_session.h"

namespace {

using epaper29::Colour;
using epaper29::ErrorKind;
using epaper29::Font24;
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
    static Panel open_quietly(const Panel::Options& options = {}) {
        testing::internal::CaptureStdout();
        try {
            Panel panel(options);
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
    panel.show_stored(epaper29::Stored(stored));
    const std::uint8_t panel_byte = EPD_WHITE << 6 | EPD_YELLOW << 4 | EPD_RED << 2 | EPD_BLACK;
    EXPECT_TRUE(shows(std::vector<std::uint8_t>(EPD_FRAME_BYTES, panel_byte)));
}

// As the README has it: one catch for every failure of the layer, a bad file included.
TEST_F(PanelTest, RefusesAPictureItCannotReadWithoutTouchingThePanel) {
    Panel panel = open_quietly();
    for (const char* path : {"/etc/hostname", "/nonexistent/picture.png"}) {
        try {
            panel.show_picture(path);
            ADD_FAILURE() << "shown: " << path;
        } catch (const epaper29::Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::BadInput) << e.what();
            EXPECT_NE(dynamic_cast<const epaper29::BadInput*>(&e), nullptr) << path;
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
    try {
        panel.show_picture("/nonexistent/picture.png");
    } catch (const epaper29::BadInput& e) {
        EXPECT_EQ(e.os_error(), std::errc::no_such_file_or_directory) << e.what();
    }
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

// Each way the board fails is its own kind, with the system's error where there is one.
TEST_F(PanelTest, ReportsABoardThatCannotBeBroughtUpByKind) {
    struct Case {
        epdsim::Fault fault;
        ErrorKind kind;
        int os_error;      // 0: none
        const char* line;  // the failure's own line, in what()
        const char* cause;
    };
    for (const Case& c :
         {Case{epdsim::Fault::NoGpiochip, ErrorKind::NoGpioChip, ENOENT, "gpiochip0 open failed",
               "gpio"},
          Case{epdsim::Fault::NoAccess, ErrorKind::NoAccess, EACCES, "gpiochip0 open failed",
               "gpio group"},
          Case{epdsim::Fault::NoSpi, ErrorKind::NoSpi, ENOENT, "lgpio lib init failed!",
               "Enable SPI"},
          Case{epdsim::Fault::LinesBusy, ErrorKind::LinesInUse, 0, "python3", "epd-doctor"}}) {
        const std::string name(epaper29::name(c.kind));
        epdsim::Config config = epdtest::quiet_board();
        config.fault = c.fault;
        start(config);
        try {
            open_quietly();
            ADD_FAILURE() << "no error for " << name;
        } catch (const epaper29::Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << name << ": " << e.what();
            EXPECT_EQ(e.os_error().value(), c.os_error) << name << ": " << e.os_error().message();
            EXPECT_NE(std::string(e.what()).find(c.line), std::string::npos) << e.what();
            EXPECT_NE(e.cause().find(c.cause), std::string::npos) << e.cause();
            if (c.kind == ErrorKind::LinesInUse) {
                EXPECT_EQ(e.holder(), "python3");
                EXPECT_NE(std::string(e.what()).find("python3"), std::string::npos) << e.what();
            }
        }
        EXPECT_TRUE(released()) << name;
        // Nothing is left open to stop the next attempt.
        start(epdtest::quiet_board());
        EXPECT_NO_THROW(open_quietly()) << name;
    }
}

// The board's lines go to the program's handler, with their level, and not to standard output.
TEST_F(PanelTest, GivesTheBoardsMessagesToTheHandlerAndPrintsNothing) {
    std::vector<std::pair<epaper29::MessageLevel, std::string>> seen;
    epaper29::set_message_handler([&seen](epaper29::MessageLevel level, const std::string& text) {
        seen.emplace_back(level, text);
    });
    epdsim::Config config = epdtest::quiet_board();
    config.fault = epdsim::Fault::NoSpi;
    start(config);
    testing::internal::CaptureStdout();
    EXPECT_THROW(Panel(), epaper29::Error);
    const std::string printed = testing::internal::GetCapturedStdout();
    epaper29::set_message_handler(nullptr);
    EXPECT_EQ(printed, "");
    const auto has = [&seen](epaper29::MessageLevel level, const std::string& part) {
        return std::any_of(seen.begin(), seen.end(), [&](const auto& m) {
            return m.first == level && m.second.find(part) != std::string::npos;
        });
    };
    EXPECT_TRUE(has(epaper29::MessageLevel::Info, "Init gpio for lgpio"));
    EXPECT_TRUE(has(epaper29::MessageLevel::Error, "lgpio lib init failed!"));
}

TEST_F(PanelTest, TakesItsWiringFromItsOptions) {
    const Panel::Options defaults;
    const EpdWiring driver;
    EXPECT_TRUE(defaults.reset_line == driver.reset && defaults.dc_line == driver.dc &&
                defaults.busy_line == driver.busy && defaults.spi_device == driver.spi_device &&
                defaults.spi_channel == driver.spi_channel &&
                defaults.spi_speed_hz == driver.spi_speed)
        << "the defaults are the driver's wiring";

    Panel::Options moved;
    moved.busy_line = 23;
    moved.busy_timeout = std::chrono::milliseconds(1500);
    {
        Panel panel = open_quietly(moved);
        EXPECT_EQ(panel.busy_timeout(), std::chrono::milliseconds(1500));
        EXPECT_TRUE(epdsim::line(23).claimed);
        EXPECT_FALSE(epdsim::line(BUSY_LINE).claimed);
    }
    EXPECT_FALSE(epdsim::line(23).claimed) << "released as claimed";

    moved = {};
    moved.spi_device = 1;
    try {
        open_quietly(moved);
        ADD_FAILURE() << "SPI 1.0 opened";
    } catch (const epaper29::Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::NoSpi);
        EXPECT_NE(std::string(e.what()).find("1.0"), std::string::npos) << e.what();
    }
    EPD_SetWiring(EpdWiring{});
}

// A program that notes its signals itself asks the panel to stop, and goes on after.
TEST_F(PanelTest, AStopAskedForRefusesTheOperationsUntilItIsWithdrawn) {
    Panel panel = open_quietly();
    epaper29::request_stop(SIGTERM);
    try {
        panel.fill(Colour::Red);
        ADD_FAILURE() << "filled after a stop";
    } catch (const epaper29::Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Stopped) << e.what();
        EXPECT_EQ(epaper29::stop_signal(), SIGTERM);
    }
    epaper29::clear_stop();
    EXPECT_EQ(epaper29::stop_signal(), 0);
    panel.fill(Colour::Red);
    EXPECT_TRUE(panel.asleep());
    EXPECT_EQ(epdsim::panel().refreshes(), 1);
}

TEST_F(PanelTest, APanelThatNeverAnswersThrowsAndIsStillReleased) {
    epdsim::Config config = epdtest::quiet_board();
    config.fault = epdsim::Fault::BusyStuck;
    start(config);
    {
        Panel::Options options;
        options.busy_timeout = std::chrono::milliseconds(20);
        Panel panel = open_quietly(options);
        testing::internal::CaptureStdout();
        try {
            panel.show(Frame());
            ADD_FAILURE() << "no error from a panel stuck busy";
        } catch (const epaper29::Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::NoAnswer);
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
            } catch (const epaper29::Error& e) {
                // Stopped: the panel went to sleep as it was destroyed.
                if (e.kind() != ErrorKind::Stopped) {
                    _exit(4);
                }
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
