// The simulated board answers lgpio's calls with the real library's conventions.
#include <gtest/gtest.h>
#include <lgpio.h>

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
    EXPECT_EQ(lgGpiochipOpen(4), -78) << "chip 4 is a Pi 5's";
    EXPECT_EQ(lgGpiochipOpen(1), -78);
    EXPECT_EQ(lgSpiOpen(0, 1, 8000000, 0), -28);
    EXPECT_EQ(lgSpiOpen(1, 0, 8000000, 0), -28);
    EXPECT_EQ(lgI2cOpen(0, 0x3C, 0), -26);
    EXPECT_GE(lgI2cOpen(1, 0x3C, 0), 0);
    EXPECT_LT(lgSerialOpen("/dev/ttyUSB7", 9600, 0), 0);
}

TEST_F(Board, APi5OpensTheHeaderOnChip4AndChip0Alike) {
    epdsim::Config c = quiet_board();
    c.board = epdsim::Board::Pi5;
    epdsim::reset(c);
    const int chip4 = lgGpiochipOpen(4);
    const int chip0 = lgGpiochipOpen(0);
    ASSERT_GE(chip4, 0);
    ASSERT_GE(chip0, 0);
    EXPECT_EQ(lgGpioClaimOutput(chip4, 0, 17, 1), 0);
    EXPECT_EQ(lgGpioClaimOutput(chip0, 0, 17, 1), -79) << "the same line, already claimed";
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
    EXPECT_LT(lgSerialReadByte(h), 0) << "nothing written yet";
    EXPECT_EQ(lgSerialWriteByte(h, 0x41), 0);
    EXPECT_EQ(lgSerialWrite(h, "bc", 2), 0);
    EXPECT_EQ(lgSerialReadByte(h), 0x41);
    char buf[4] = {};
    EXPECT_EQ(lgSerialRead(h, buf, 4), 2);
    EXPECT_STREQ(buf, "bc");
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
    setenv("EPD_SIM_BOARD", "pi5", 1);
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
    EXPECT_EQ(c.board, epdsim::Board::Pi5);
    EXPECT_EQ(c.fault, epdsim::Fault::BusyStuck);
    EXPECT_EQ(c.timings.refresh, std::chrono::milliseconds(250));
    EXPECT_EQ(c.picture_dir, "/tmp/pictures");
    EXPECT_EQ(c.rotate, 0);
    EXPECT_EQ(err, "epd-sim: ignoring EPD_SIM_ROTATE=45: use 0, 90, 180 or 270\n");
}

}  // namespace
