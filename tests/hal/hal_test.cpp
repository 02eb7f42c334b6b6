// The board I/O layer against the simulated board.
#include "kd_lgpio.h"

#include <gtest/gtest.h>
#include <lgpio.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "epd_sim.h"
#include "files.h"
#include "sim_session.h"

namespace {

using epdtest::quiet_board;

// Names a CPU description with `model` in it in EPD_CPUINFO while it lives.
class FakeCpuinfo {
   public:
    explicit FakeCpuinfo(const std::string& model) {
        setenv("EPD_CPUINFO", epdtest::fake_cpuinfo(model).c_str(), 1);
    }
    ~FakeCpuinfo() { unsetenv("EPD_CPUINFO"); }
};

struct DetectionCase {
    const char* name;
    const char* cpuinfo;
    epdsim::Board board;
    epdsim::Fault fault;
    int result;
    const char* says;
    const char* err;   // what it says on standard error
    const char* chip;  // the chip it took, as the chip itself names it
};

void PrintTo(const DetectionCase& c, std::ostream* os) {
    *os << c.name;
}

class BoardDetection : public testing::TestWithParam<DetectionCase> {};

TEST_P(BoardDetection, TakesTheChipThatCarriesTheHeader) {
    const DetectionCase& c = GetParam();
    epdsim::Config config = quiet_board();
    config.board = c.board;
    config.fault = c.fault;
    epdsim::reset(config);
    FakeCpuinfo fake(c.cpuinfo);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Lgpio_export(), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.says) + "\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    if (*c.chip != '\0') {
        lgChipInfo_t info{};
        ASSERT_EQ(lgGpioGetChipInfo(Gpio_handle, &info), 0);
        EXPECT_STREQ(info.name, c.chip);
        lgLineInfo_t line{};
        ASSERT_EQ(lgGpioGetLineInfo(Gpio_handle, 17, &line), 0);
        EXPECT_STREQ(line.name, "GPIO17");
    } else {
        EXPECT_EQ(Gpio_handle, -78) << "the library's code is kept";
    }
}

constexpr const char* kPi5 = "Model\t\t: Raspberry Pi 5 Model B Rev 1.0";
// The system calls that start a process or a program.
constexpr long kStartingCalls[] = {
#ifdef __NR_fork
    __NR_fork,
#endif
#ifdef __NR_vfork
    __NR_vfork,
#endif
#ifdef __NR_clone3
    __NR_clone3,
#endif
    __NR_clone,  __NR_execve, __NR_execveat};
constexpr const char* kPi4 = "Model\t\t: Raspberry Pi 4 Model B Rev 1.5";
constexpr const char* kPi3 = "Model\t\t: Raspberry Pi 3 Model B Plus Rev 1.3";
using epdsim::Board;
using epdsim::Fault;

INSTANTIATE_TEST_SUITE_P(
    Boards, BoardDetection,
    testing::Values(
        DetectionCase{"Pi3", kPi3, Board::Pi3, Fault::None, 0, "open pi gpiochip", "", "gpiochip0"},
        DetectionCase{"Pi4", kPi4, Board::Pi4, Fault::None, 0, "open pi gpiochip", "", "gpiochip0"},
        DetectionCase{"NoCpuinfo", "", Board::Pi4, Fault::None, 0, "open pi gpiochip", "",
                      "gpiochip0"},
        DetectionCase{"Pi5OldKernel", kPi5, Board::Pi5Old, Fault::None, 0, "open pi 5 gpiochip", "",
                      "gpiochip4"},
        DetectionCase{"Pi5", kPi5, Board::Pi5, Fault::None, 0, "open pi 5 gpiochip",
                      "header lines on gpiochip0 (pinctrl-rp1)\n", "gpiochip0"},
        DetectionCase{"Pi5WithLink", kPi5, Board::Pi5Link, Fault::None, 0, "open pi 5 gpiochip", "",
                      "gpiochip0"},
        // Chip 0 of an older Pi 5 kernel is a different chip altogether.
        DetectionCase{"Pi5OldKernelUndetected", "", Board::Pi5Old, Fault::None, 0,
                      "open pi gpiochip", "header lines on gpiochip4 (pinctrl-rp1)\n", "gpiochip4"},
        DetectionCase{"NotAPi", "", Board::Foreign, Fault::None, -1, "gpiochip0 open failed", "",
                      ""},
        DetectionCase{"NoChip", kPi4, Board::Pi4, Fault::NoGpiochip, -1, "gpiochip0 open failed",
                      "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Run in a child that may start no program: any fork, clone or exec fails there, so a
// detection made through a shell would not see the Pi 5 named in the file.
TEST(BoardDetectionFile, IsReadWithNoProcessStarted) {
    FakeCpuinfo fake(kPi5);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<sock_filter> filter = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
        for (const long call : kStartingCalls) {
            filter.push_back(
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
            filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
        }
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            _exit(100);
        }
        if (fork() >= 0) {
            _exit(101);  // the filter does not hold
        }
        _exit(Lgpio_detect_pi5() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) {
        // qemu-user, which runs the arm64 tests, takes no seccomp filter of its guest's.
        GTEST_SKIP() << "no seccomp filter can be set here (an emulator?)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "101: the filter let a fork through";
}

TEST(BoardDetectionFile, UnreadableIsNotAPi5) {
    const epdtest::TempDir dir("no-cpuinfo");
    setenv("EPD_CPUINFO", (dir / "missing").c_str(), 1);
    EXPECT_EQ(Lgpio_detect_pi5(), 0);
    EXPECT_EQ(Lgpio_cpu_description(), "");
    unsetenv("EPD_CPUINFO");
}

TEST(BoardDetectionHint, NamesTheChipsFoundWhenNoneCarriesTheHeader) {
    epdsim::Config config = quiet_board();
    config.board = Board::Foreign;
    epdsim::reset(config);
    FakeCpuinfo fake("");
    testing::internal::CaptureStdout();
    ASSERT_EQ(Lgpio_export(), -1);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(Lgpio_chips_seen().size(), 1u);
    EXPECT_EQ(Lgpio_describe_chip(Lgpio_chips_seen()[0]), "gpiochip0 (INT344B:00)");
    EXPECT_FALSE(Lgpio_chips_seen()[0].header);
}

class Hal : public testing::Test {
   protected:
    void SetUp() override {
        epdsim::reset(quiet_board());
        testing::internal::CaptureStdout();
        ASSERT_EQ(Lgpio_export(), 0);
        testing::internal::GetCapturedStdout();
    }
};

TEST_F(Hal, PinModesClaimOutputsLowAndInputsPulledUp) {
    EXPECT_EQ(Lgpio_set_pinmode(17, 1), 0);
    EXPECT_EQ(Lgpio_set_pinmode(24, 0), 0);
    EXPECT_EQ(Lgpio_set_pinmode(5, 2), 0);
    const epdsim::Line out = epdsim::line(17);
    EXPECT_TRUE(out.claimed && out.output);
    EXPECT_EQ(out.flags, 0);
    EXPECT_EQ(out.level, 0);
    const epdsim::Line in = epdsim::line(24);
    EXPECT_TRUE(in.claimed && !in.output);
    EXPECT_EQ(in.flags, 32);
    EXPECT_FALSE(epdsim::line(5).claimed) << "mode 2 claims nothing";
}

// lgpio would label them "lg"; the board layer names them after the program, or as it is told.
TEST_F(Hal, ClaimsCarryTheProgramsName) {
    Lgpio_set_pinmode(17, 1);
    EXPECT_EQ(Lgpio_line_user(17), epdsim::program_name());
    Gpio_unexport();
    Lgpio_set_user("clock");
    testing::internal::CaptureStdout();
    ASSERT_EQ(Lgpio_export(), 0);
    testing::internal::GetCapturedStdout();
    Lgpio_set_pinmode(17, 1);
    Lgpio_set_user(epdsim::program_name());
    EXPECT_EQ(Lgpio_line_user(17), "clock");
}

TEST_F(Hal, ReadsGiveTheLevelOrTheErrorCodesLowByte) {
    Lgpio_set_pinmode(6, 1);
    Lgpio_write_pin(6, 1);
    EXPECT_EQ(Lgpio_read_pin(6), 1);
    Lgpio_write_pin(6, 0);
    EXPECT_EQ(Lgpio_read_pin(6), 0);
    // The read claims the line first, as lgpio does, and the kernel's SPI driver holds it.
    EXPECT_EQ(Lgpio_read_pin_raw(7), -80);
    EXPECT_EQ(Lgpio_read_pin(7), static_cast<uint8_t>(-80));
}

TEST_F(Hal, DelayConvertsMillisecondsToSeconds) {
    delay(100);
    delay(0);
    ASSERT_EQ(epdsim::sleeps().size(), 2u);
    EXPECT_DOUBLE_EQ(epdsim::sleeps()[0], 0.1);
    EXPECT_DOUBLE_EQ(epdsim::sleeps()[1], 0.0);
}

TEST_F(Hal, SpiMovesBytesAndUnexportClosesEverything) {
    LG_SPI_Init(0, 0, 8000000);
    ASSERT_GE(SPI_handle, 0);
    Lgpio_set_pinmode(25, 1);
    uint8_t two[2] = {0x4D, 0x50};
    LG_SPI_writebyte(0x12);
    LG_SPI_write_bytes(two, 2);
    EXPECT_EQ(LG_SPI_readbyte(), 0) << "nothing drives MISO";
    const auto& events = epdsim::events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].bytes, std::vector<uint8_t>{0x12});
    EXPECT_EQ(events.back().bytes, (std::vector<uint8_t>{0x4D, 0x50})) << "one transfer of two";
    Gpio_unexport();
    EXPECT_EQ(lgSpiWrite(SPI_handle, "x", 1), -5);
    EXPECT_EQ(lgGpioRead(Gpio_handle, 25), -5);
}

TEST_F(Hal, SerialI2cAndPwmPassThrough) {
    LG_UART_Init("/dev/ttyS0", 115200);
    ASSERT_GE(UART_handle, 0);
    LG_UART_writebyte('k');
    EXPECT_EQ(LG_UART_readbyte(), 'k');
    uint8_t out[3] = {1, 2, 3};
    uint8_t in[3] = {};
    LG_UART_writebytes(out, 3);
    LG_UART_readbytes(in, 3);
    EXPECT_EQ(in[2], 3);
    EXPECT_LT(LG_UART_readbyte(), 0) << "the library's error comes back when nothing is there";

    LG_I2C_Init(0x3C);
    EXPECT_GE(I2C_handle, 0);

    Lgpio_set_pinmode(18, 1);
    LG_PWM(18, 50.0f, 7.5f);
    ASSERT_EQ(epdsim::pwm().size(), 1u);
    EXPECT_FLOAT_EQ(epdsim::pwm()[0].frequency, 50.0f);
    EXPECT_EQ(epdsim::pwm()[0].offset, 0);
    EXPECT_EQ(epdsim::pwm()[0].cycles, 0);
}

// Left to lgTxPwm, an unclaimed line or an input would end up open-drain.
TEST_F(Hal, PwmDrivesItsLinePushPull) {
    Lgpio_set_pinmode(19, 0);
    for (unsigned pin : {18u, 19u}) {
        LG_PWM(pin, 50.0f, 7.5f);
        const epdsim::Line l = epdsim::line(static_cast<int>(pin));
        EXPECT_TRUE(l.claimed && l.output) << pin;
        EXPECT_EQ(l.flags, 0) << pin;
    }
    EXPECT_EQ(epdsim::pwm().size(), 2u);
}

struct ChunkCase {
    const char* name;
    unsigned count;
    unsigned chunk;  // what the board layer takes spidev's buffer to be
    size_t bufsiz;   // what it is
    int result;
    std::vector<size_t> transfers;
};

void PrintTo(const ChunkCase& c, std::ostream* os) {
    *os << c.name;
}

class HalSpiChunks : public testing::TestWithParam<ChunkCase> {};

TEST_P(HalSpiChunks, SendsWhatTheBufferTakesAndSaysWhenItFails) {
    const ChunkCase& c = GetParam();
    epdsim::Config config = quiet_board();
    config.spi_bufsiz = c.bufsiz;
    epdsim::reset(config);
    testing::internal::CaptureStdout();
    ASSERT_EQ(Lgpio_export(), 0);
    testing::internal::GetCapturedStdout();
    LG_SPI_Init(0, 0, 8000000);
    LG_SPI_set_buffer_size(c.chunk);
    std::vector<uint8_t> bytes(c.count);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7);
    }
    EXPECT_EQ(LG_SPI_write_bytes(bytes.data(), c.count), c.result);
    LG_SPI_set_buffer_size(4096);
    std::vector<size_t> sizes;
    std::vector<uint8_t> sent;
    for (const epdsim::Event& e : epdsim::events()) {
        sizes.push_back(e.bytes.size());
        sent.insert(sent.end(), e.bytes.begin(), e.bytes.end());
    }
    EXPECT_EQ(sizes, c.transfers);
    if (c.result >= 0) {
        EXPECT_EQ(sent, bytes);
    }
    Gpio_unexport();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HalSpiChunks,
    testing::Values(ChunkCase{"AFrameInFour", 16128, 4096, 4096, 16128, {4096, 4096, 4096, 3840}},
                    ChunkCase{"ExactlyOneBuffer", 4096, 4096, 4096, 4096, {4096}},
                    ChunkCase{"ASmallerBuffer", 2500, 1000, 1000, 2500, {1000, 1000, 500}},
                    ChunkCase{"NothingToSend", 0, 4096, 4096, 0, {}},
                    ChunkCase{
                        "ABufferLargerThanSpidevs", 6000, 5000, 4096, LG_SPI_XFER_FAILED, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HalBeforeExport, PwmPassesTheUnsetHandleAndIsRefused) {
    epdsim::reset(quiet_board());
    Gpio_handle = 0;  // as at start-up
    LG_PWM(18, 50.0f, 7.5f);
    EXPECT_TRUE(epdsim::pwm().empty());
    LG_I2C_Init(0x3C);
    EXPECT_GE(I2C_handle, 0) << "bus 1 needs no chip";
}

}  // namespace
