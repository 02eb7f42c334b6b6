#include "2in9_epd.h"

#include <lgpio.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "board_messages.h"
#include "kd_lgpio.h"

namespace {

// Controller commands.
constexpr uint8_t kPanelSetting = 0x00;
constexpr uint8_t kPowerSetting = 0x01;
constexpr uint8_t kPowerOff = 0x02;
constexpr uint8_t kPowerOffSequence = 0x03;
constexpr uint8_t kPowerOn = 0x04;
constexpr uint8_t kBoosterSoftStart = 0x06;
constexpr uint8_t kDeepSleep = 0x07;
constexpr uint8_t kStartFrame = 0x10;
constexpr uint8_t kRefresh = 0x12;
constexpr uint8_t kPllControl = 0x30;
constexpr uint8_t kVcomDataInterval = 0x50;
constexpr uint8_t kTconSetting = 0x60;
constexpr uint8_t kResolution = 0x61;
constexpr uint8_t kPowerSaving = 0xE3;

// The deep-sleep command only takes effect with this check code.
constexpr uint8_t kDeepSleepCheck = 0xA5;

// Pauses.
constexpr int kResetPulseUnits = 10;      // delay_xms units for each half of the reset pulse
constexpr int kDelayUnitSpins = 12000;    // empty iterations in one delay_xms unit
constexpr uint32_t kBeforeSleepMs = 100;  // between power-off and the deep-sleep command

// One register write: a command and up to seven data bytes.
struct RegisterWrite {
    uint8_t command;
    uint8_t count;
    uint8_t data[7];
};

// The controller's set-up after a reset, in order. The values are the panel's own; 0x4D, 0xE7,
// 0xB4, 0xB5 and 0xE9 are registers the controller documents only by number.
constexpr RegisterWrite kInitSequence[] = {
    {0x4D, 1, {0x78}},
    {kPanelSetting, 2, {0x0F, 0x29}},
    {kPowerSetting, 2, {0x07, 0x00}},
    {kPowerOffSequence, 3, {0x10, 0x54, 0x44}},
    {kBoosterSoftStart, 7, {0x05, 0x00, 0x3F, 0x0A, 0x25, 0x12, 0x1A}},
    {kVcomDataInterval, 1, {0x37}},
    {kTconSetting, 2, {0x02, 0x02}},
    // The active area, width then height, each big-endian.
    {kResolution, 4, {0x00, EPD_WIDTH & 0xFF, EPD_HEIGHT >> 8, EPD_HEIGHT & 0xFF}},
    {0xE7, 1, {0x1C}},
    {kPowerSaving, 1, {0x22}},
    {0xB4, 1, {0xD0}},
    {0xB5, 1, {0x03}},
    {0xE9, 1, {0x01}},
    {kPllControl, 1, {0x08}},
    {kPowerOn, 0, {}},
};

// Every command and data byte leaves from here.
uint8_t tmp[2];

uint32_t busy_timeout_ms = EPD_BUSY_TIMEOUT_DEFAULT_MS;

EpdIoMode io_mode = EpdIoMode::Polite;

// Polite waits: each pause is an eighth of the wait so far, so the wait ends within an eighth
// of its length of the panel getting ready (a 5 ms power-on takes under 6, where doubling pauses
// made it 7); no shorter than a quarter of a millisecond, as the controller's set-up and power
// waits take milliseconds, and no longer than 10 ms, which keeps a 30 s refresh to about 3,000
// reads (each a system call on a Pi).
constexpr auto kFirstBusyPause = std::chrono::microseconds(250);
constexpr auto kLongestBusyPause = std::chrono::milliseconds(10);
constexpr int kBusyPauseShare = 8;

// A frame as it goes out in Polite mode: built whole, then sent in as few transfers as spidev
// takes.
uint8_t frame_out[EPD_FRAME_BYTES];

// What the driver last did to the controller, so that a program stopped at any moment can leave
// it safe: a controller left awake keeps its high voltages up.
EpdPanelState panel_state = EpdPanelState::Untouched;
// Why the last operation or bring-up failed, as EPD_LastFailure gives it; its line is the
// board layer's (EPD_LastError).
struct {
    EpdFault fault = EpdFault::None;
    EpdBringUpFault bring_up = EpdBringUpFault::None;
    int os_error = 0;
    std::string holder;  // who held the line that could not be claimed
} failure;
bool spi_open = false;

// SPI in mode 0; lines and device as wired.
EpdWiring wiring;

// Why the program asked to stop, or 0. Written from a signal handler, read at the safe points.
volatile sig_atomic_t stop_signal = 0;

// The panel's lines, claimed in this order: reset and data/command as outputs, busy as input.
struct LineClaim {
    unsigned line;
    int mode;
};

std::string in_use(unsigned line, const std::string& user) {
    return "GPIO " + std::to_string(line) + " is in use by " + user;
}

// Claims the three lines, after checking that no one else holds any of them: a claim that
// succeeded would already drive the other program's reset line low. False, with one line
// naming the line and its holder, when one is taken.
bool claim_lines() {
    const LineClaim claims[] = {{wiring.reset, 1}, {wiring.dc, 1}, {wiring.busy, 0}};
    for (const LineClaim& c : claims) {
        if (const std::string user = Lgpio_line_user(c.line); !user.empty()) {
            EPD_Message(EpdLevel::Error, in_use(c.line, user));
            failure.holder = user;
            return false;
        }
    }
    for (const LineClaim& c : claims) {
        if (const int rc = Lgpio_set_pinmode(c.line, c.mode); rc < 0) {
            const std::string user = Lgpio_line_user(c.line);
            if (rc == LG_GPIO_BUSY) {
                failure.holder = user;
                EPD_Message(EpdLevel::Error,
                            in_use(c.line, user.empty() ? "another program" : user));
            } else {
                EPD_Message(EpdLevel::Error, "GPIO " + std::to_string(c.line) +
                                                 " could not be claimed (lgpio error " +
                                                 std::to_string(rc) + ")");
            }
            return false;
        }
    }
    return true;
}

void release_board() {
    if (spi_open) {
        lgSpiClose(SPI_handle);
        spi_open = false;
    }
    if (Gpio_handle >= 0) {
        lgGpiochipClose(Gpio_handle);
        Gpio_handle = LG_BAD_HANDLE;
    }
}

// Nothing more goes to a panel that does not answer, or that has half a frame: held in reset,
// the controller drops its voltages whatever it was doing.
void hold_in_reset(EpdFault fault) {
    Lgpio_write_pin(wiring.reset, 0);
    panel_state = EpdPanelState::InReset;
    failure.fault = fault;
}

void send_byte(unsigned dc, uint8_t value) {
    tmp[0] = value;
    Lgpio_write_pin(wiring.dc, dc);
    lgSpiWrite(SPI_handle, reinterpret_cast<const char*>(tmp), 1);
}

// The frame's bytes after command 0x10, in Polite mode: the data/command line raised once, then
// the whole frame in spidev-sized transfers. False, with a message, when a transfer fails; the
// controller is then held in reset, as it would refresh half a frame.
template <typename ByteAt>
bool send_frame_in_bulk(ByteAt byte_at) {
    for (unsigned i = 0; i < EPD_FRAME_BYTES; ++i) {
        frame_out[i] = byte_at(i);
    }
    Lgpio_write_pin(wiring.dc, 1);
    if (const int rc = LG_SPI_write_bytes(frame_out, EPD_FRAME_BYTES); rc < 0) {
        EPD_Message(EpdLevel::Error,
                    "e-Paper frame transfer failed (lgpio error " + std::to_string(rc) + ")");
        hold_in_reset(EpdFault::Transfer);
        return false;
    }
    return true;
}

// Sends command 0x10 and the 16,128 frame bytes that `byte_at` gives for each index, in
// panel order, then refreshes.
// A stop signal keeps a new frame from starting and a frame half sent from being refreshed.
template <typename ByteAt>
bool upload_and_refresh(ByteAt byte_at) {
    failure.fault = EpdFault::None;
    if (stop_signal != 0) {
        return false;
    }
    Epaper_Write_Command(kStartFrame);
    if (io_mode == EpdIoMode::Polite) {
        if (!send_frame_in_bulk(byte_at)) {
            return false;
        }
    } else {
        for (unsigned row = 0; row < EPD_HEIGHT; ++row) {
            if (stop_signal != 0) {
                return false;
            }
            for (unsigned col = 0; col < EPD_ROW_BYTES; ++col) {
                Epaper_Write_Data(byte_at(row * EPD_ROW_BYTES + col));
            }
        }
    }
    if (stop_signal != 0) {
        return false;
    }
    return EPD_refresh();
}

bool fill(uint8_t value) {
    return upload_and_refresh([value](unsigned) { return value; });
}

}  // namespace

void EPD_BusyTimeoutFromEnvironment() {
    const char* text = std::getenv("EPD_BUSY_TIMEOUT_MS");
    if (text == nullptr || *text == '\0') {
        return;
    }
    uint32_t ms = 0;
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, ms);
    if (ec == std::errc() && ptr == end && ms > 0) {
        busy_timeout_ms = ms;
    } else {
        EPD_Message(EpdLevel::Warning, std::string("ignoring EPD_BUSY_TIMEOUT_MS=") + text +
                                           ": not a number of milliseconds");
    }
}

void EPD_SetIoMode(EpdIoMode mode) {
    io_mode = mode;
}
EpdIoMode EPD_GetIoMode() {
    return io_mode;
}
EpdFault EPD_LastFault() {
    return failure.fault;
}

void EPD_SetBusyTimeout(uint32_t ms) {
    busy_timeout_ms = ms;
}
uint32_t EPD_GetBusyTimeout() {
    return busy_timeout_ms;
}

void EPD_SetWiring(const EpdWiring& w) {
    wiring = w;
}
const EpdWiring& EPD_GetWiring() {
    return wiring;
}

bool EPD_GPIO_Init() {
    EPD_ClearLastError();
    EPD_BusyTimeoutFromEnvironment();
    failure.bring_up = EpdBringUpFault::None;
    failure.os_error = 0;
    failure.holder.clear();
    const bool chip_open = Lgpio_export() == 0;
    EPD_Message(EpdLevel::Info, "Init gpio for lgpio\r");
    if (!chip_open) {
        failure.bring_up = EpdBringUpFault::NoGpioChip;
        failure.os_error = Lgpio_open_errno();
        return false;
    }
    // Outputs are claimed low, so the panel stays in reset until EPD_HW_Init raises the line.
    if (!claim_lines()) {
        failure.bring_up = EpdBringUpFault::LineInUse;
        release_board();
        return false;
    }
    panel_state = EpdPanelState::InReset;
    errno = 0;
    LG_SPI_Init(wiring.spi_device, wiring.spi_channel, wiring.spi_speed);
    if (SPI_handle < 0) {
        failure.os_error = errno;
        EPD_Message(EpdLevel::Error, "lgpio lib init failed! \r");
        failure.bring_up = EpdBringUpFault::NoSpi;
        release_board();
        return false;
    }
    spi_open = true;
    return true;
}

EpdBringUpFault EPD_BringUpFault() {
    return failure.bring_up;
}

int EPD_BringUpErrno() {
    return failure.os_error;
}

const std::string& EPD_LineHolder() {
    return failure.holder;
}

EpdFailure EPD_LastFailure() {
    return {failure.fault, failure.bring_up, failure.os_error, failure.holder, EPD_LastError()};
}

void EPD_RequestStop(int reason) {
    stop_signal = reason;
}

int EPD_StopSignal() {
    return stop_signal;
}

void EPD_ClearStop() {
    stop_signal = 0;
}

EpdPanelState EPD_PanelState() {
    return panel_state;
}

void EPD_Shutdown() {
    if (panel_state == EpdPanelState::Awake) {
        // A refresh or power-up under way is waited out; a failed wait holds reset low itself.
        if (Epaper_READBUSY()) {
            EPD_DeepSleep();
        }
    }
    release_board();
}

void Epaper_Write_Command(uint8_t value) {
    send_byte(0, value);
}

void Epaper_Write_Data(uint8_t value) {
    send_byte(1, value);
}

bool Epaper_READBUSY() {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(busy_timeout_ms);
    for (;;) {
        const int level = Lgpio_read_pin_raw(wiring.busy);
        if (level == 1) {
            return true;
        }
        if (level < 0 || Clock::now() >= deadline) {
            EPD_Message(EpdLevel::Error, level < 0 ? "e-Paper busy line read failed"
                                                   : "e-Paper busy wait timed out");
            hold_in_reset(EpdFault::Busy);
            return false;
        }
        if (io_mode == EpdIoMode::Polite) {
            std::this_thread::sleep_for(std::clamp<Clock::duration>(
                (Clock::now() - start) / kBusyPauseShare, kFirstBusyPause, kLongestBusyPause));
        }
    }
}

void delay_xms(int count) {
    // volatile, so the compiler cannot drop the loop.
    for (; count > 0; --count) {
        volatile int spin = kDelayUnitSpins;
        while (spin > 0) {
            spin = spin - 1;
        }
    }
}

bool EPD_HW_Init() {
    failure.fault = EpdFault::None;
    if (stop_signal != 0) {
        return false;
    }
    EPD_ResetPulse();
    delay_xms(kResetPulseUnits);
    if (!Epaper_READBUSY() || stop_signal != 0) {
        return false;
    }
    for (const RegisterWrite& reg : kInitSequence) {
        Epaper_Write_Command(reg.command);
        for (uint8_t i = 0; i < reg.count; ++i) {
            Epaper_Write_Data(reg.data[i]);
        }
    }
    return Epaper_READBUSY();
}

void EPD_ResetPulse() {
    Lgpio_write_pin(wiring.reset, 0);
    delay_xms(kResetPulseUnits);
    Lgpio_write_pin(wiring.reset, 1);
    panel_state = EpdPanelState::Awake;
}

bool EPD_refresh() {
    Epaper_Write_Command(kRefresh);
    Epaper_Write_Data(0x00);
    return Epaper_READBUSY();
}

bool EPD_DeepSleep() {
    failure.fault = EpdFault::None;
    Epaper_Write_Command(kPowerOff);
    if (!Epaper_READBUSY()) {
        return false;
    }
    delay(kBeforeSleepMs);
    Epaper_Write_Command(kDeepSleep);
    Epaper_Write_Data(kDeepSleepCheck);
    panel_state = EpdPanelState::Asleep;
    return true;
}

// Four pixels of one colour in a byte: the code in each bit pair.
bool EPD_WhiteScreen_White() {
    return fill(EPD_WHITE * 0x55);
}
bool EPD_WhiteScreen_black() {
    return fill(EPD_BLACK * 0x55);
}
bool EPD_WhiteScreen_Red() {
    return fill(EPD_RED * 0x55);
}
bool EPD_WhiteScreen_Yellow() {
    return fill(EPD_YELLOW * 0x55);
}

uint8_t Color_get(uint8_t code) {
    return EPD_PANEL_OF_STORED[code & 3];
}

bool PIC_display(const uint8_t* picture) {
    // No power-on first: the one that ends EPD_HW_Init serves.
    return upload_and_refresh(
        [picture](unsigned i) { return Epd_Recode_Byte(picture[i], EPD_PANEL_OF_STORED); });
}

bool GUI_display(const uint8_t* frame) {
    failure.fault = EpdFault::None;
    if (stop_signal != 0) {
        return false;
    }
    Epaper_Write_Command(kPowerOn);
    if (!Epaper_READBUSY()) {
        return false;
    }
    return upload_and_refresh([frame](unsigned i) { return frame[i]; });
}
