// The simulated board answers lgpio's calls with the real library's conventions.
#include <gtest/gtest.h>
#include <lgpio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <ostream>

#include "epd_sim.h"
#include "sim_session.h"

namespace {

using epdtest::quiet_board;

class Board : public testing::Test {
   protected:
    void SetUp() override { epdsim::reset(quiet_board()); }
};

TEST_F(Board, HandlesStartAtZeroAndUnknownOnesAreRefused) {
    EXPECT_EQ(lgGpiochipOpen(0), 0);
    EXPECT_EQ(lgGpiochipOpen(0), 1);
    EXPECT_EQ(lgSpiOpen(0, 0, 8000000, 0), 0);
    EXPECT_EQ(lgGpioWrite(7, 17, 1), -5);
    EXPECT_EQ(lgGpioRead(-78, 24), -5);
    EXPECT_EQ(lgSpiWrite(3, "x", 1), -5);
    EXPECT_EQ(lgSpiClose(0), 0);
    EXPECT_EQ(lgSpiWrite(0, "x", 1), -5) << "a closed handle is unknown";
    EXPECT_EQ(lgGpiochipClose(9), -5);
    EXPECT_EQ(lgSerialReadByte(0), -5);
}

TEST_F(Board, DevicesThatAreNotThereFailWithTheLibrarysCodes) {
    EXPECT_EQ(lgGpiochipOpen(4), -78) << "chip 4 is an older Pi 5 kernel's";
    EXPECT_EQ(lgGpiochipOpen(2), -78);
    EXPECT_EQ(lgSpiOpen(0, 1, 8000000, 0), -28);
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
    const std::string me = epdsim::program_name();
    for (const Expect& e : {Expect{17, "GPIO17", 3, me.c_str()}, Expect{24, "GPIO24", 0, ""},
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
    c.run_dir = epdtest::temp_dir("run-ownership");
    epdsim::reset(c);
    OtherProgram other(c.run_dir);
    const int h = lgGpiochipOpen(0);
    EXPECT_EQ(lgGpioClaimOutput(h, 0, 17, 1), -79);
    lgLineInfo_t info{};
    ASSERT_EQ(lgGpioGetLineInfo(h, 17, &info), 0);
    EXPECT_EQ(info.lFlags & 1, 1u);
    EXPECT_STREQ(info.user, epdsim::program_name().c_str()) << "the other program's name";
    EXPECT_EQ(lgGpioClaimOutput(h, 0, 25, 1), 0) << "only the line it holds is refused";

    other.kill_hard();
    EXPECT_EQ(lgGpioClaimOutput(h, 0, 17, 1), 0) << "SIGKILL frees the line, as the kernel does";
    EXPECT_EQ(lgGpioGetLineInfo(h, 24, &info), 0);
    EXPECT_EQ(info.lFlags, 0u);
}

TEST_F(Board, LinesKeepDirectionFlagsAndLevel) {
    const int h = lgGpiochipOpen(0);
    EXPECT_EQ(lgGpioRead(h, 5), -80) << "not claimed";
    ASSERT_EQ(lgGpioClaimInput(h, 32, 5), 0);
    EXPECT_EQ(lgGpioRead(h, 5), 1) << "pulled up, nothing driving it";
    EXPECT_EQ(lgGpioWrite(h, 5, 0), -7) << "an input cannot be driven";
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
    EXPECT_EQ(lgSerialRead(h, buf, 4), -46);
}

TEST_F(Board, PwmIsRecordedOnlyOnAnOutputLine) {
    const int h = lgGpiochipOpen(0);
    EXPECT_EQ(lgTxPwm(h, 18, 1000.0f, 25.0f, 0, 0), -80);
    ASSERT_EQ(lgGpioClaimOutput(h, 0, 18, 0), 0);
    EXPECT_EQ(lgTxPwm(h, 18, 1000.0f, 25.0f, 0, 0), 0);
    ASSERT_EQ(epdsim::pwm().size(), 1u);
    EXPECT_EQ(epdsim::pwm()[0].gpio, 18);
    EXPECT_FLOAT_EQ(epdsim::pwm()[0].duty, 25.0f);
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
    setenv("EPD_SIM_FAULT", "busy-stuck", 1);
    setenv("EPD_SIM_REFRESH_MS", "250", 1);
    setenv("EPD_SIM_DIR", "/tmp/pictures", 1);
    setenv("EPD_SIM_ROTATE", "45", 1);
    testing::internal::CaptureStderr();
    const epdsim::Config c = epdsim::config_from_environment();
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* name : {"EPD_SIM_BOARD", "EPD_SIM_FAULT", "EPD_SIM_REFRESH_MS", "EPD_SIM_DIR",
                             "EPD_SIM_ROTATE"}) {
        unsetenv(name);
    }
    EXPECT_EQ(c.board, epdsim::Board::Pi5Old);
    EXPECT_EQ(c.fault, epdsim::Fault::BusyStuck);
    EXPECT_EQ(c.timings.refresh, std::chrono::milliseconds(250));
    EXPECT_EQ(c.picture_dir, "/tmp/pictures");
    EXPECT_EQ(c.rotate, 0);
    EXPECT_EQ(err, "epd-sim: ignoring EPD_SIM_ROTATE=45: use 0, 90, 180 or 270\n");
}

}  // namespace
