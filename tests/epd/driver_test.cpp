// The panel driver's byte stream, as the simulated panel received it.
#include "2in9_epd.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <vector>

#include "epd_sim.h"
#include "kd_lgpio.h"
#include "panel_hints.h"
#include "sim_session.h"

namespace {

using epdtest::Packet;
using epdtest::packets;
using Bytes = std::vector<uint8_t>;

constexpr std::size_t kFrame = 16128;

// The byte-level tests drive the panel as the demo does, one transfer a byte.
class Driver : public testing::Test {
   protected:
    void SetUp() override {
        EPD_SetIoMode(EpdIoMode::Demo);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(epdtest::bring_up());
        testing::internal::GetCapturedStdout();
        epdsim::clear_events();
    }
    void TearDown() override {
        EXPECT_TRUE(epdsim::breach_log().empty()) << epdsim::breach_log().front();
    }
    static std::vector<Packet> sent() { return packets(epdsim::panel_bytes()); }
};

// The controller's set-up, byte for byte.
const std::vector<Packet> kInit = {
    {0x4D, {0x78}},
    {0x00, {0x0F, 0x29}},
    {0x01, {0x07, 0x00}},
    {0x03, {0x10, 0x54, 0x44}},
    {0x06, {0x05, 0x00, 0x3F, 0x0A, 0x25, 0x12, 0x1A}},
    {0x50, {0x37}},
    {0x60, {0x02, 0x02}},
    {0x61, {0x00, 0xA8, 0x01, 0x80}},
    {0xE7, {0x1C}},
    {0xE3, {0x22}},
    {0xB4, {0xD0}},
    {0xB5, {0x03}},
    {0xE9, {0x01}},
    {0x30, {0x08}},
    {0x04, {}},
};

std::vector<Packet> frame_then_refresh(Bytes frame) {
    return {{0x10, std::move(frame)}, {0x12, {0x00}}};
}

TEST_F(Driver, InitPulsesResetThenSendsTheRegisterSequence) {
    ASSERT_TRUE(EPD_HW_Init());
    const auto& events = epdsim::events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].kind, epdsim::Event::LineWrite);
    EXPECT_EQ(events[0].line, 17);
    EXPECT_EQ(events[0].level, 0);
    EXPECT_EQ(events[1].line, 17);
    EXPECT_EQ(events[1].level, 1);
    EXPECT_EQ(sent(), kInit) << epdtest::describe(sent());
    EXPECT_TRUE(epdsim::panel().powered());
    EXPECT_TRUE(epdsim::panel().configured_for_panel());
}

TEST_F(Driver, EveryByteIsADcWriteAndAOneByteTransfer) {
    ASSERT_TRUE(EPD_HW_Init());
    ASSERT_TRUE(EPD_WhiteScreen_White());
    const auto& events = epdsim::events();
    std::size_t transfers = 0;
    for (std::size_t i = 2; i < events.size(); i += 2) {  // past the reset pulse
        ASSERT_EQ(events[i].kind, epdsim::Event::LineWrite) << "event " << i;
        ASSERT_EQ(events[i].line, 25) << "event " << i;
        ASSERT_EQ(events[i + 1].kind, epdsim::Event::SpiWrite) << "event " << i + 1;
        ASSERT_EQ(events[i + 1].bytes.size(), 1u) << "event " << i + 1;
        ++transfers;
    }
    EXPECT_EQ(transfers, epdsim::panel_bytes().size());
    EXPECT_GT(transfers, kFrame);
}

struct FillCase {
    const char* name;
    bool (*fill)();
    uint8_t byte;
};

void PrintTo(const FillCase& c, std::ostream* os) {
    *os << c.name;
}

class DriverFill : public Driver, public testing::WithParamInterface<FillCase> {};

TEST_P(DriverFill, SendsOneFrameOfOneByteAndRefreshes) {
    ASSERT_TRUE(EPD_HW_Init());
    epdsim::clear_events();
    ASSERT_TRUE(GetParam().fill());
    EXPECT_EQ(sent(), frame_then_refresh(Bytes(kFrame, GetParam().byte)));
    EXPECT_EQ(epdsim::panel().refreshes(), 1);
    EXPECT_EQ(epdsim::panel().shown()[kFrame / 2], GetParam().byte);
}

INSTANTIATE_TEST_SUITE_P(Colours, DriverFill,
                         testing::Values(FillCase{"White", EPD_WhiteScreen_White, 0x55},
                                         FillCase{"Black", EPD_WhiteScreen_black, 0x00},
                                         FillCase{"Red", EPD_WhiteScreen_Red, 0xFF},
                                         FillCase{"Yellow", EPD_WhiteScreen_Yellow, 0xAA}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ColorGet, MapsPictureCodesToPanelCodes) {
    const uint8_t expected[][2] = {{0, EPD_WHITE}, {1, EPD_YELLOW}, {2, EPD_RED}, {3, EPD_BLACK}};
    for (const auto& [picture, panel] : expected) {
        EXPECT_EQ(Color_get(picture), panel) << int(picture);
    }
}

struct PictureCase {
    const char* name;
    uint8_t in, out;
};

void PrintTo(const PictureCase& c, std::ostream* os) {
    *os << c.name;
}

class DriverPicture : public Driver, public testing::WithParamInterface<PictureCase> {};

TEST_P(DriverPicture, ConvertsEveryPixelOnTheWay) {
    ASSERT_TRUE(EPD_HW_Init());
    epdsim::clear_events();
    const Bytes picture(kFrame, GetParam().in);
    ASSERT_TRUE(PIC_display(picture.data()));
    EXPECT_EQ(sent(), frame_then_refresh(Bytes(kFrame, GetParam().out)))
        << "no power-on of its own: the one that ends the set-up serves";
}

INSTANTIATE_TEST_SUITE_P(Bytes, DriverPicture,
                         testing::Values(PictureCase{"EachCodeOnce", 0x1B, 0x6C},
                                         PictureCase{"AllWhite", 0x00, 0x55},
                                         PictureCase{"AllBlack", 0xFF, 0x00},
                                         PictureCase{"AllYellow", 0x55, 0xAA},
                                         PictureCase{"AllRed", 0xAA, 0xFF}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Driver, PictureRowsGoOutInOrder) {
    ASSERT_TRUE(EPD_HW_Init());
    Bytes picture(kFrame, 0x00);
    picture[41] = 0x03;           // end of the top row: one black pixel at its right
    picture[kFrame - 42] = 0xC0;  // start of the bottom row: one black pixel at its left
    ASSERT_TRUE(PIC_display(picture.data()));
    const auto& shown = epdsim::panel().shown();
    EXPECT_EQ(shown[41], 0x54);
    EXPECT_EQ(shown[kFrame - 42], 0x15);
    EXPECT_EQ(shown[0], 0x55);
}

TEST_F(Driver, GuiFrameGoesUpUnchangedAfterAPowerOn) {
    ASSERT_TRUE(EPD_HW_Init());
    epdsim::clear_events();
    Bytes frame(kFrame);
    for (std::size_t i = 0; i < kFrame; ++i) {
        frame[i] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_TRUE(GUI_display(frame.data()));
    std::vector<Packet> expected = {{0x04, {}}};
    for (Packet& p : frame_then_refresh(frame)) {
        expected.push_back(std::move(p));
    }
    EXPECT_EQ(sent(), expected);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), epdsim::panel().shown().begin()));
}

TEST_F(Driver, DeepSleepThenInitWakesThroughTheResetAlone) {
    ASSERT_TRUE(EPD_HW_Init());
    ASSERT_TRUE(EPD_WhiteScreen_Red());
    epdsim::clear_events();
    ASSERT_TRUE(EPD_DeepSleep());
    EXPECT_EQ(sent(), (std::vector<Packet>{{0x02, {}}, {0x07, {0xA5}}}));
    ASSERT_FALSE(epdsim::sleeps().empty());
    EXPECT_DOUBLE_EQ(epdsim::sleeps().back(), 0.1);
    EXPECT_TRUE(epdsim::panel().asleep());

    epdsim::clear_events();
    ASSERT_TRUE(EPD_HW_Init());
    EXPECT_FALSE(epdsim::panel().asleep());
    EXPECT_EQ(sent(), kInit) << "nothing but the reset pulse wakes it";
    ASSERT_TRUE(EPD_WhiteScreen_Yellow());
    EXPECT_EQ(epdsim::panel().refreshes(), 2);
}

// Switches the driver to `mode` while it lives.
class IoMode {
   public:
    explicit IoMode(EpdIoMode mode) : was_(EPD_GetIoMode()) { EPD_SetIoMode(mode); }
    ~IoMode() { EPD_SetIoMode(was_); }
    IoMode(const IoMode&) = delete;
    IoMode& operator=(const IoMode&) = delete;

   private:
    EpdIoMode was_;
};

}  // namespace

// For the test's name in ctest's listing, which gtest would otherwise give as bytes.
void PrintTo(EpdIoMode mode, std::ostream* os) {
    *os << (mode == EpdIoMode::Demo ? "Demo" : "Polite");
}

namespace {

class DriverBusyWait : public testing::TestWithParam<EpdIoMode> {};

TEST_P(DriverBusyWait, GivesUpWhenThePanelNeverSignalsReady) {
    const IoMode mode(GetParam());
    epdsim::Config c = epdtest::quiet_board();
    c.fault = epdsim::Fault::BusyStuck;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(epdtest::bring_up(c));
    EPD_SetBusyTimeout(50);
    epdsim::clear_events();
    EXPECT_FALSE(EPD_HW_Init());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "open pi gpiochip\nInit gpio for lgpio\r\ne-Paper busy wait timed out\n");
    EXPECT_TRUE(epdsim::panel_bytes().empty()) << "nothing is sent to a panel that is not ready";
    EXPECT_GT(epdsim::busy_reads(), 0u);
    if (GetParam() == EpdIoMode::Polite) {
        // Pauses of an eighth of the wait so far, 0.25 to 10 ms: a few dozen reads in 50 ms, not
        // millions.
        EXPECT_LT(epdsim::busy_reads(), 60u);
    }
    EXPECT_TRUE(epdsim::panel().in_reset()) << "the controller is left held in reset";
    EXPECT_EQ(epdsim::line(17).level, 0);
    EXPECT_EQ(EPD_PanelState(), EpdPanelState::InReset);
    EXPECT_EQ(EPD_LastFault(), EpdFault::Busy);
}

INSTANTIATE_TEST_SUITE_P(Modes, DriverBusyWait, testing::Values(EpdIoMode::Demo, EpdIoMode::Polite),
                         [](const auto& info) {
                             return info.param == EpdIoMode::Demo ? "Demo" : "Polite";
                         });

// One operation that sends a frame, run in each mode on a fresh board.
struct BulkCase {
    const char* name;
    bool (*send)(const uint8_t* bytes);
    std::size_t bufsiz;
    std::size_t frame_transfers;
};

void PrintTo(const BulkCase& c, std::ostream* os) {
    *os << c.name;
}

// What one run of an operation put on the wire.
struct Wire {
    std::vector<epdsim::PanelByte> bytes;
    epdsim::FrameMemory shown{};
    std::size_t frame_transfers = 0;  // transfers of more than one byte
    std::size_t line_writes = 0;      // after the set-up
};

Wire run_in(EpdIoMode mode, const BulkCase& c, const Bytes& input) {
    const IoMode selected(mode);
    epdsim::Config config = epdtest::quiet_board();
    config.spi_bufsiz = c.bufsiz;
    LG_SPI_set_buffer_size(static_cast<unsigned>(c.bufsiz));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(epdtest::bring_up(config));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(EPD_HW_Init());
    epdsim::clear_events();
    EXPECT_TRUE(c.send(input.data()));
    LG_SPI_set_buffer_size(4096);
    Wire wire{epdsim::panel_bytes(), epdsim::panel().shown()};
    for (const epdsim::Event& e : epdsim::events()) {
        wire.frame_transfers += e.kind == epdsim::Event::SpiWrite && e.bytes.size() > 1 ? 1 : 0;
        wire.line_writes += e.kind == epdsim::Event::LineWrite ? 1 : 0;
    }
    EXPECT_TRUE(epdsim::breach_log().empty()) << epdsim::breach_log().front();
    return wire;
}

class DriverBulk : public testing::TestWithParam<BulkCase> {};

TEST_P(DriverBulk, PoliteSendsTheDemosBytesInAFewTransfers) {
    Bytes input(kFrame);
    for (std::size_t i = 0; i < kFrame; ++i) {
        input[i] = static_cast<uint8_t>(i * 7 + i / 42);
    }
    const Wire demo = run_in(EpdIoMode::Demo, GetParam(), input);
    const Wire polite = run_in(EpdIoMode::Polite, GetParam(), input);
    EXPECT_EQ(polite.bytes, demo.bytes) << "command, data and order alike";
    EXPECT_EQ(polite.shown, demo.shown);
    EXPECT_EQ(demo.frame_transfers, 0u);
    EXPECT_GT(demo.line_writes, kFrame);
    EXPECT_EQ(polite.frame_transfers, GetParam().frame_transfers);
    EXPECT_LE(polite.line_writes, 5u) << "the data/command line once for the frame";
}

INSTANTIATE_TEST_SUITE_P(
    Operations, DriverBulk,
    testing::Values(BulkCase{"Fill", [](const uint8_t*) { return EPD_WhiteScreen_Red(); }, 4096, 4},
                    BulkCase{"StoredPicture", PIC_display, 4096, 4},
                    BulkCase{"Frame", GUI_display, 4096, 4},
                    // spidev loaded with a smaller buffer: the frame is split to fit it.
                    BulkCase{"FrameThroughASmallBuffer", GUI_display, 1000, 17}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DriverBulkFailure, AFrameSpiDoesNotTakeIsNotRefreshed) {
    const IoMode mode(EpdIoMode::Polite);
    epdsim::Config config = epdtest::quiet_board();
    config.spi_bufsiz = 1000;  // smaller than the 4,096 bytes the board layer was told
    testing::internal::CaptureStdout();
    ASSERT_TRUE(epdtest::bring_up(config));
    ASSERT_TRUE(EPD_HW_Init());
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(EPD_WhiteScreen_White());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "e-Paper frame transfer failed (lgpio error -48)\n");
    EXPECT_EQ(EPD_LastFault(), EpdFault::Transfer);
    // The one record says it with the driver's own line.
    const EpdFailure failure = EPD_LastFailure();
    EXPECT_EQ(failure.fault, EpdFault::Transfer);
    EXPECT_EQ(failure.line, "e-Paper frame transfer failed (lgpio error -48)");
    EXPECT_EQ(epdsim::panel().refreshes(), 0);
    EXPECT_TRUE(epdsim::panel().in_reset()) << "half a frame is never refreshed";
    EXPECT_NE(std::string(busy_cause()).find("bufsiz"), std::string::npos);
}

// How bring-up fails: what it says, and that it leaves nothing claimed or open behind it.
struct BringUpCase {
    const char* name;
    epdsim::Board board;
    epdsim::Fault fault;
    EpdBringUpFault why;
    const char* says;
};

void PrintTo(const BringUpCase& c, std::ostream* os) {
    *os << c.name;
}

class DriverBringUp : public testing::TestWithParam<BringUpCase> {};

TEST_P(DriverBringUp, StopsBeforeAnythingIsSentAndReleasesWhatItTook) {
    const BringUpCase& c = GetParam();
    epdsim::Config config = epdtest::quiet_board();
    config.board = c.board;
    config.fault = c.fault;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(epdtest::bring_up(config));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.says);
    EXPECT_EQ(EPD_BringUpFault(), c.why);
    const EpdFailure failure = EPD_LastFailure();
    EXPECT_EQ(failure.bring_up, c.why);
    EXPECT_EQ(failure.os_error, EPD_BringUpErrno());
    EXPECT_EQ(failure.holder, EPD_LineHolder());
    EXPECT_TRUE(epdsim::panel_bytes().empty());
    for (int gpio : {17, 24, 25}) {
        EXPECT_FALSE(epdsim::line(gpio).claimed) << gpio;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DriverBringUp,
    testing::Values(
        BringUpCase{"NotAPi", epdsim::Board::Foreign, epdsim::Fault::None,
                    EpdBringUpFault::NoGpioChip, "gpiochip0 open failed\nInit gpio for lgpio\r\n"},
        BringUpCase{"LinesBusy", epdsim::Board::Pi4, epdsim::Fault::LinesBusy,
                    EpdBringUpFault::LineInUse,
                    "open pi gpiochip\nInit gpio for lgpio\r\nGPIO 17 is in use by python3\n"},
        BringUpCase{"NoSpi", epdsim::Board::Pi4, epdsim::Fault::NoSpi, EpdBringUpFault::NoSpi,
                    "open pi gpiochip\nInit gpio for lgpio\r\nlgpio lib init failed! \r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DriverBringUpHint, NamesTheChipsFoundWhenNoneCarriesTheHeader) {
    epdsim::Config config = epdtest::quiet_board();
    config.board = epdsim::Board::Foreign;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(epdtest::bring_up(config));
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStderr();
    bring_up_hint();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "hint: none of the GPIO chips carries the header's lines (found gpiochip0 "
              "(INT344B:00)); is this a Raspberry Pi?\n");
}

TEST(DriverBusyRead, AFailedReadIsAnErrorNotReady) {
    epdsim::reset(epdtest::quiet_board());
    Gpio_handle = -78;  // as after a chip that failed to open
    EPD_SetBusyTimeout(60000);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Epaper_READBUSY());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "e-Paper busy line read failed\n");
}

TEST(DriverBusyTimeout, ComesFromTheEnvironment) {
    setenv("EPD_BUSY_TIMEOUT_MS", "1234", 1);
    testing::internal::CaptureStdout();
    epdtest::bring_up();
    testing::internal::GetCapturedStdout();
    unsetenv("EPD_BUSY_TIMEOUT_MS");
    EXPECT_EQ(EPD_GetBusyTimeout(), 1234u);
    EPD_SetBusyTimeout(EPD_BUSY_TIMEOUT_DEFAULT_MS);
}

}  // namespace
