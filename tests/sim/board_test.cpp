// The simulated board answers lgpio's calls with the real library's conventions.
#include <gtest/gtest.h>
#include <lgpio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "epd_sim.h"
#include "files.h"
#include "lgpio_cases.h"
#include "sim_session.h"

namespace {

using epdtest::quiet_board;

class Board : public testing::Test {
   protected:
    void SetUp() override { epdsim::reset(quiet_board()); }
};

TEST_F(Board, DevicesThatAreNotThereFailWithTheLibrarysCodes) {
    EXPECT_EQ(lgGpiochipOpen(4), -78) << "chip 4 is an older Pi 5 kernel's";
    EXPECT_EQ(lgGpiochipOpen(2), -78);
    EXPECT_EQ(lgSpiOpen(0, 2, 8000000, 0), -28) << "SPI 0 has two chip selects";
    EXPECT_EQ(lgSpiOpen(1, 0, 8000000, 0), -28);
    EXPECT_EQ(lgI2cOpen(0, 0x3C, 0), -26);
    EXPECT_GE(lgI2cOpen(1, 0x3C, 0), 0);
    EXPECT_EQ(lgSerialOpen("/dev/ttyUSB7", 9600, 0), -27);
}

// Each layout as `gpiodetect` shows it on the real board.
struct LayoutCase {
    const char* name;
    epdsim::Board board;
    std::string chips;  // "number name label lines", one a line, for chips 0 to 15
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class BoardLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(BoardLayout, HasTheChipsOfTheRealBoard) {
    epdsim::Config c = quiet_board();
    c.board = GetParam().board;
    epdsim::reset(c);
    std::string seen;
    for (int n = 0; n < 16; ++n) {
        const int h = lgGpiochipOpen(n);
        if (h < 0) {
            EXPECT_EQ(h, -78);
            continue;
        }
        lgChipInfo_t info{};
        ASSERT_EQ(lgGpioGetChipInfo(h, &info), 0);
        seen += std::to_string(n) + " " + info.name + " " + info.label + " " +
                std::to_string(info.lines) + "\n";
        lgGpiochipClose(h);
    }
    EXPECT_EQ(seen, GetParam().chips);
}

const std::string kBrcmstb[] = {"gpio-brcmstb@107d508500 32", "gpio-brcmstb@107d508520 4",
                                "gpio-brcmstb@107d517c00 17", "gpio-brcmstb@107d517c20 6"};

INSTANTIATE_TEST_SUITE_P(
    Layouts, BoardLayout,
    testing::Values(
        LayoutCase{"Pi3", epdsim::Board::Pi3,
                   "0 gpiochip0 pinctrl-bcm2835 54\n1 gpiochip1 raspberrypi-exp-gpio 8\n"},
        LayoutCase{"Pi4", epdsim::Board::Pi4,
                   "0 gpiochip0 pinctrl-bcm2711 58\n1 gpiochip1 raspberrypi-exp-gpio 8\n"},
        LayoutCase{"Pi5Old", epdsim::Board::Pi5Old,
                   "0 gpiochip0 " + kBrcmstb[0] + "\n1 gpiochip1 " + kBrcmstb[1] +
                       "\n2 gpiochip2 " + kBrcmstb[2] + "\n3 gpiochip3 " + kBrcmstb[3] +
                       "\n4 gpiochip4 pinctrl-rp1 54\n"},
        LayoutCase{"Pi5", epdsim::Board::Pi5,
                   "0 gpiochip0 pinctrl-rp1 54\n10 gpiochip10 " + kBrcmstb[0] + "\n11 gpiochip11 " +
                       kBrcmstb[1] + "\n12 gpiochip12 " + kBrcmstb[2] + "\n13 gpiochip13 " +
                       kBrcmstb[3] + "\n"},
        // The link opens gpiochip0 itself, and the kernel names it so.
        LayoutCase{"Pi5Link", epdsim::Board::Pi5Link,
                   "0 gpiochip0 pinctrl-rp1 54\n4 gpiochip0 pinctrl-rp1 54\n10 gpiochip10 " +
                       kBrcmstb[0] + "\n11 gpiochip11 " + kBrcmstb[1] + "\n12 gpiochip12 " +
                       kBrcmstb[2] + "\n13 gpiochip13 " + kBrcmstb[3] + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Board, ALinkedChipOpensTheSameLines) {
    epdsim::Config c = quiet_board();
    c.board = epdsim::Board::Pi5Link;
    epdsim::reset(c);
    const int chip4 = lgGpiochipOpen(4);
    const int chip0 = lgGpiochipOpen(0);
    ASSERT_GE(chip4, 0);
    ASSERT_GE(chip0, 0);
    EXPECT_EQ(lgGpioClaimOutput(chip4, 0, 17, 1), 0);
    EXPECT_EQ(lgGpioClaimOutput(chip0, 0, 17, 1), -79) << "the same line, already claimed";
}

TEST_F(Board, LineInfoNamesTheLinesAndWhoHoldsThem) {
    const int h = lgGpiochipOpen(0);
    ASSERT_EQ(lgGpioClaimOutput(h, 0, 17, 0), 0);
    struct Expect {
        int gpio;
        const char* name;
        unsigned flags;
        const char* user;
    };
    for (const Expect& e : {Expect{17, "GPIO17", 3, "lg"}, Expect{24, "GPIO24", 0, ""},
                            Expect{8, "SPI_CE0_N", 3, "spi0 CS0"},
                            Expect{10, "SPI_MOSI", 1, "spi0"}, Expect{0, "ID_SDA", 0, ""}}) {
        lgLineInfo_t info{};
        ASSERT_EQ(lgGpioGetLineInfo(h, e.gpio, &info), 0);
        EXPECT_EQ(info.offset, static_cast<unsigned>(e.gpio));
        EXPECT_STREQ(info.name, e.name) << e.gpio;
        EXPECT_EQ(info.lFlags, e.flags) << e.gpio;
        EXPECT_STREQ(info.user, e.user) << e.gpio;
    }
    EXPECT_EQ(lgGpioClaimOutput(h, 0, 10, 0), -79) << "the kernel's SPI driver holds it";
    EXPECT_EQ(lgGpioClaimInput(h, 0, 58), -73) << "the Pi 4's chip has 58 lines";
    lgLineInfo_t info{};
    EXPECT_EQ(lgGpioGetLineInfo(h, 58, &info), -73);
}

// As lgpio labels them: "lg" until the program names itself, then its name, cut to 31
// characters, on the claims made after that; a claim made again takes the name it has now.
TEST_F(Board, ClaimsCarryTheLabelOfTheirHandleWhenClaimed) {
    const int h = lgGpiochipOpen(0);
    ASSERT_EQ(lgGpioClaimOutput(h, 0, 5, 0), 0);
    ASSERT_EQ(lgGpioSetUser(h, "a-program-with-a-name-longer-than-31"), 0);
    ASSERT_EQ(lgGpioClaimOutput(h, 0, 6, 0), 0);
    const auto user = [h](int gpio) {
        lgLineInfo_t info{};
        EXPECT_EQ(lgGpioGetLineInfo(h, gpio, &info), 0);
        return std::string(info.user);
    };
    EXPECT_EQ(user(5), "lg");
    EXPECT_EQ(user(6), "a-program-with-a-name-longer-th");
    EXPECT_EQ(lgGpioWrite(h, 5, 1), 0) << "already an output: no new claim";
    EXPECT_EQ(user(5), "lg");
    ASSERT_EQ(lgGpioClaimInput(h, 0, 5), 0);
    EXPECT_EQ(user(5), "a-program-with-a-name-longer-th");
    EXPECT_EQ(lgGpioSetUser(h + 1, "x"), LG_BAD_HANDLE);
    const int other = lgGpiochipOpen(0);
    ASSERT_EQ(lgGpioClaimOutput(other, 0, 13, 0), 0);
    EXPECT_EQ(user(13), "lg") << "the label is the handle's, not the program's";
}

TEST_F(Board, LinesBusyPlaysAnotherProgramHoldingThePanelsLines) {
    epdsim::Config c = quiet_board();
    c.fault = epdsim::Fault::LinesBusy;
    epdsim::reset(c);
    const int h = lgGpiochipOpen(0);
    for (int gpio : {17, 24, 25}) {
        EXPECT_EQ(lgGpioClaimInput(h, 0, gpio), -79) << gpio;
        lgLineInfo_t info{};
        ASSERT_EQ(lgGpioGetLineInfo(h, gpio, &info), 0);
        EXPECT_STREQ(info.user, "python3");
    }
    EXPECT_EQ(lgGpioClaimInput(h, 0, 23), 0);
}

// Another process on the same board, holding GPIO 17 until it is killed.
class OtherProgram {
   public:
    explicit OtherProgram(const std::string& run_dir) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_ = fork();
        if (pid_ == 0) {
            epdsim::Config c = quiet_board();
            c.run_dir = run_dir;
            epdsim::reset(c);
            const int h = lgGpiochipOpen(0);
            lgGpioSetUser(h, "other-program");
            const char ok = lgGpioClaimOutput(h, 0, 17, 0) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char ok = 0;
        EXPECT_EQ(read(ready[0], &ok, 1), 1);
        EXPECT_EQ(ok, 'y');
        close(ready[0]);
    }
    void kill_hard() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    ~OtherProgram() {
        if (pid_ > 0) {
            kill_hard();
        }
    }

   private:
    pid_t pid_ = -1;
};

TEST_F(Board, ALineAnotherProgramHoldsIsRefusedUntilItDies) {
    epdsim::Config c = quiet_board();
    const epdtest::TempDir run_dir("run-ownership");
    c.run_dir = run_dir.path();
    epdsim::reset(c);
    OtherProgram other(c.run_dir);
    const int h = lgGpiochipOpen(0);
    EXPECT_EQ(lgGpioClaimOutput(h, 0, 17, 1), -79);
    lgLineInfo_t info{};
    ASSERT_EQ(lgGpioGetLineInfo(h, 17, &info), 0);
    EXPECT_EQ(info.lFlags & 1, 1u);
    EXPECT_STREQ(info.user, "other-program");
    EXPECT_EQ(lgGpioClaimOutput(h, 0, 25, 1), 0) << "only the line it holds is refused";

    other.kill_hard();
    EXPECT_EQ(lgGpioClaimOutput(h, 0, 17, 1), 0) << "SIGKILL frees the line, as the kernel does";
    EXPECT_EQ(lgGpioGetLineInfo(h, 24, &info), 0);
    EXPECT_EQ(info.lFlags, 0u);
}

TEST_F(Board, LinesKeepDirectionFlagsAndLevel) {
    const int h = lgGpiochipOpen(0);
    ASSERT_EQ(lgGpioClaimInput(h, 32, 5), 0);
    EXPECT_EQ(lgGpioRead(h, 5), 1) << "pulled up, nothing driving it";
    EXPECT_EQ(lgGpioRead(h, 12), 0) << "claimed by the read, with no pull";
    EXPECT_TRUE(epdsim::line(12).claimed);
    ASSERT_EQ(lgGpioClaimOutput(h, 0, 6, 1), 0);
    EXPECT_EQ(lgGpioRead(h, 6), 1);
    EXPECT_EQ(lgGpioWrite(h, 6, 0), 0);
    EXPECT_EQ(lgGpioRead(h, 6), 0);
    const epdsim::Line in = epdsim::line(5);
    EXPECT_TRUE(in.claimed);
    EXPECT_FALSE(in.output);
    EXPECT_EQ(in.flags, 32);
    EXPECT_EQ(lgGpiochipClose(h), 0);
    EXPECT_FALSE(epdsim::line(5).claimed) << "closing the chip frees its lines";
}

TEST_F(Board, SerialPortEchoesWhatIsWritten) {
    const int h = lgSerialOpen("/dev/ttyS0", 115200, 0);
    ASSERT_GE(h, 0);
    EXPECT_EQ(lgSerialReadByte(h), -46) << "nothing written yet";
    EXPECT_EQ(lgSerialWriteByte(h, 0x41), 0);
    EXPECT_EQ(lgSerialWrite(h, "bc", 2), 0);
    EXPECT_EQ(lgSerialReadByte(h), 0x41);
    char buf[4] = {};
    EXPECT_EQ(lgSerialRead(h, buf, 4), 2);
    EXPECT_STREQ(buf, "bc");
    EXPECT_EQ(lgSerialRead(h, buf, 4), 0) << "nothing waiting: 0 bytes, not an error";
}

TEST_F(Board, PwmClaimsItsLineAndRecordsEachStartAndStop) {
    const int h = lgGpiochipOpen(0);
    EXPECT_EQ(lgTxPwm(h, 18, 1000.0f, 25.0f, 0, 0), 9);
    EXPECT_TRUE(epdsim::line(18).output);
    EXPECT_EQ(epdsim::line(18).flags, LG_SET_OPEN_DRAIN)
        << "lgpio's own claim takes the kernel's output flag for its open-drain flag";
    ASSERT_EQ(lgGpioClaimOutput(h, 0, 19, 0), 0);
    EXPECT_EQ(lgTxPwm(h, 19, 1000.0f, 25.0f, 0, 0), 9);
    EXPECT_EQ(epdsim::line(19).flags, 0) << "an output it finds keeps its claim";
    EXPECT_EQ(lgTxPwm(h, 18, 20000.0f, 25.0f, 0, 0), LG_BAD_PWM_FREQ);
    EXPECT_EQ(lgTxPwm(h, 18, 0.0f, 0.0f, 0, 0), 9) << "frequency 0 stops it";
    ASSERT_EQ(epdsim::pwm().size(), 3u) << "a refused call is not recorded";
    EXPECT_EQ(epdsim::pwm()[0].gpio, 18);
    EXPECT_FLOAT_EQ(epdsim::pwm()[0].duty, 25.0f);
    EXPECT_FLOAT_EQ(epdsim::pwm()[2].frequency, 0.0f);
}

// Driving the busy line, however it comes to be an output, sets two outputs against each
// other on one wire.
TEST_F(Board, DrivingTheBusyLineIsABreach) {
    const std::string breach =
        "epd-sim: protocol breach: GPIO 24 driven as an output: it fights the panel's busy output";
    const int h = lgGpiochipOpen(0);
    ASSERT_EQ(lgGpioClaimInput(h, LG_SET_PULL_UP, 24), 0);
    EXPECT_TRUE(epdsim::breach_log().empty());
    EXPECT_EQ(lgGpioWrite(h, 24, 1), 0) << "the input is claimed again as an output";
    EXPECT_EQ(lgGpioWrite(h, 24, 0), 0);
    EXPECT_EQ(epdsim::breach_log(), std::vector<std::string>{breach}) << "once, as it starts";

    epdsim::reset(quiet_board());
    const int again = lgGpiochipOpen(0);
    EXPECT_EQ(lgGpioClaimOutput(again, 0, 24, 0), 0);
    EXPECT_EQ(epdsim::breach_log(), std::vector<std::string>{breach});
}

TEST_F(Board, OnlySpiZeroZeroReachesThePanel) {
    const int h = lgGpiochipOpen(0);
    ASSERT_EQ(lgGpioClaimOutput(h, 0, 25, 0), 0);
    const int other = lgSpiOpen(0, 1, 8000000, 0);
    ASSERT_EQ(other, 1);
    EXPECT_EQ(lgSpiWrite(other, "\x12", 1), 1);
    EXPECT_TRUE(epdsim::panel_bytes().empty());
    const int panel = lgSpiOpen(0, 0, 8000000, 0);
    EXPECT_EQ(lgSpiWrite(panel, "\x12", 1), 1);
    EXPECT_EQ(epdsim::panel_bytes().size(), 1u);
}

// What the summary says the program's timing gave: its reset pulse, measured, and how many
// times its longest wait read the busy line.
TEST_F(Board, TheSummaryGivesTheShortestResetPulseAndTheLongestWait) {
    epdsim::Config c = quiet_board();
    c.timings.reset_min = std::chrono::hours(1);  // every pulse is short of it
    epdsim::reset(c);
    const int h = lgGpiochipOpen(0);
    const int spi = lgSpiOpen(0, 0, 8000000, 0);
    ASSERT_EQ(lgGpioClaimOutput(h, 0, 17, 0), 0);
    ASSERT_EQ(lgGpioClaimOutput(h, 0, 25, 0), 0);
    ASSERT_EQ(lgGpioWrite(h, 17, 1), 0);
    ASSERT_EQ(epdsim::breach_log().size(), 1u);
    EXPECT_NE(epdsim::breach_log()[0].find("reset pulse of "), std::string::npos);
    EXPECT_NE(
        epdsim::breach_log()[0].find(
            " µs is shorter than the controller's minimum of 3600000000 µs: it was not reset"),
        std::string::npos)
        << epdsim::breach_log()[0];
    EXPECT_EQ(epdsim::panel().resets(), 0);
    for (int reads : {3, 5, 2}) {
        for (int i = 0; i < reads; ++i) {
            lgGpioRead(h, 24);
        }
        lgSpiWrite(spi, "\x00", 1);  // the wait ends when the program does something else
    }
    EXPECT_EQ(epdsim::busy_reads(), 10u);
    EXPECT_EQ(epdsim::busy_reads_longest_wait(), 5u);
    const std::string summary = epdsim::summary();
    EXPECT_NE(summary.find("; reset pulses from "), std::string::npos) << summary;
    EXPECT_NE(summary.find(" µs, busy waits up to 5 reads; nothing shown"), std::string::npos)
        << summary;
    EXPECT_EQ(epdsim::without_measurements(summary),
              "epd-sim: 0 refreshes, 1 protocol breach; nothing shown");
}

struct FaultCase {
    const char* name;
    epdsim::Fault fault;
    int chip, spi;  // what the opens return
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class BoardFault : public testing::TestWithParam<FaultCase> {};

TEST_P(BoardFault, OpensFailWithTheRealCodes) {
    epdsim::Config c = quiet_board();
    c.fault = GetParam().fault;
    epdsim::reset(c);
    EXPECT_EQ(lgGpiochipOpen(0), GetParam().chip);
    EXPECT_EQ(lgSpiOpen(0, 0, 8000000, 0), GetParam().spi);
}

INSTANTIATE_TEST_SUITE_P(Faults, BoardFault,
                         testing::Values(FaultCase{"NoGpiochip", epdsim::Fault::NoGpiochip, -78, 0},
                                         FaultCase{"NoSpi", epdsim::Fault::NoSpi, 0, -28}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BoardConfig, EnvironmentSettingsAreReadAndBadOnesIgnored) {
    setenv("EPD_SIM_BOARD", "pi5-old", 1);
    setenv("EPD_SIM_RESET_MIN_US", "25", 1);
    setenv("EPD_SIM_SPI_BUFSIZ", "0", 1);
    setenv("EPD_SIM_FAULT", "busy-stuck", 1);
    setenv("EPD_SIM_REFRESH_MS", "250", 1);
    setenv("EPD_SIM_DIR", "/tmp/pictures", 1);
    setenv("EPD_SIM_ROTATE", "45", 1);
    testing::internal::CaptureStderr();
    const epdsim::Config c = epdsim::config_from_environment();
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* name : {"EPD_SIM_BOARD", "EPD_SIM_FAULT", "EPD_SIM_REFRESH_MS", "EPD_SIM_DIR",
                             "EPD_SIM_ROTATE", "EPD_SIM_RESET_MIN_US", "EPD_SIM_SPI_BUFSIZ"}) {
        unsetenv(name);
    }
    EXPECT_EQ(c.board, epdsim::Board::Pi5Old);
    EXPECT_EQ(c.fault, epdsim::Fault::BusyStuck);
    EXPECT_EQ(c.timings.refresh, std::chrono::milliseconds(250));
    EXPECT_EQ(c.picture_dir, "/tmp/pictures");
    EXPECT_EQ(c.rotate, 0);
    EXPECT_EQ(c.timings.reset_min, std::chrono::microseconds(25));
    EXPECT_EQ(c.spi_bufsiz, 4096u);
    EXPECT_EQ(err,
              "epd-sim: ignoring EPD_SIM_ROTATE=45: use 0, 90, 180 or 270\n"
              "epd-sim: ignoring EPD_SIM_SPI_BUFSIZ=0: use 1 or more\n");
}

// lgpio's behaviour, the table shared with the test that runs on a Raspberry Pi.
class LgpioCall : public testing::TestWithParam<lgcases::Case> {};

lgcases::Board simulated(std::size_t bufsiz = 4096) {
    static const epdtest::TempDir run_dir("lgpio-cases");
    lgcases::Board board;
    board.spi_bufsiz = static_cast<int>(bufsiz);
    board.fresh = [bufsiz] {
        epdsim::Config c = quiet_board();
        c.run_dir = run_dir.path();  // the helper process's claims are seen
        c.spi_bufsiz = bufsiz;
        epdsim::reset(c);
    };
    return board;
}

TEST_P(LgpioCall, AnswersAsTheLibraryDoes) {
    EXPECT_EQ(lgcases::play(GetParam(), simulated()), "");
}

INSTANTIATE_TEST_SUITE_P(Table, LgpioCall, testing::ValuesIn(lgcases::cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LgpioCallBuffer, FollowsTheConfiguredSpidevBuffer) {
    for (const lgcases::Case& c : lgcases::cases()) {
        if (std::string(c.name) == "SpiCountsAndTheDevicesBuffer") {
            EXPECT_EQ(lgcases::play(c, simulated(100)), "");
            // The table's expectations depend on the buffer: played with the wrong one, they fail.
            lgcases::Board wrong = simulated(100);
            wrong.spi_bufsiz = 4096;
            EXPECT_NE(lgcases::play(c, wrong), "");
        }
    }
}

}  // namespace
