// Driver for the 2.9-inch four-colour panel (168 x 384, black, white, yellow, red) on SPI 0.0,
// with reset on GPIO 17, data/command on GPIO 25 and busy on GPIO 24.
//
// A picture goes up in one cycle: EPD_HW_Init, then one fill or upload (each ends in a
// refresh), then EPD_DeepSleep. Every operation that waits on the panel returns false when the
// wait failed (the panel never signalled ready, or the busy line could not be read), or, in
// Polite mode, when SPI did not take a frame; it has then given a message saying so
// (board_messages.h) and sent nothing more.
#ifndef EPD_2IN9_EPD_H
#define EPD_2IN9_EPD_H

#include "epaper29_export.h"

#include <cstdint>
#include <string>

#include "epd_colors.h"
#include "epd_panel.h"

inline constexpr unsigned RST_LINE = 17;
inline constexpr unsigned DC_LINE = 25;
inline constexpr unsigned BUSY_LINE = 24;

// Where the panel is wired: its three lines and its SPI device. The default is the wiring above
// on SPI 0.0 at 8 MHz; a program whose panel sits elsewhere sets its own before EPD_GPIO_Init.
struct EpdWiring {
    unsigned reset = RST_LINE;
    unsigned dc = DC_LINE;
    unsigned busy = BUSY_LINE;
    unsigned spi_device = 0;
    unsigned spi_channel = 0;
    unsigned spi_speed = 8000000;
};
EPAPER29_API void EPD_SetWiring(const EpdWiring& wiring);
EPAPER29_API const EpdWiring& EPD_GetWiring();

// The panel's raw geometry (EPD_WIDTH, EPD_HEIGHT, EPD_ROW_BYTES, EPD_FRAME_BYTES) is in
// epd_panel.h.

// How long a busy wait lasts before it gives up. A four-colour refresh takes 20-30 s, longer in
// the cold, so the default leaves room; EPD_BUSY_TIMEOUT_MS in the environment overrides it
// when EPD_GPIO_Init runs (EPD_BusyTimeoutFromEnvironment, which names a value it cannot use).
inline constexpr uint32_t EPD_BUSY_TIMEOUT_DEFAULT_MS = 60000;
EPAPER29_API void EPD_SetBusyTimeout(uint32_t ms);
EPAPER29_API uint32_t EPD_GetBusyTimeout();
EPAPER29_API void EPD_BusyTimeoutFromEnvironment();

// How the driver uses the board. Polite, the default: the busy wait sleeps between reads, so a
// 20-30 s refresh costs next to no processor time, and a frame goes out as one data/command line
// write and transfers as long as spidev's buffer takes (4 for a frame with the default 4,096
// bytes). Demo: the busy line is read in a tight loop and every byte is its own data/command line
// write and one-byte SPI transfer, as the demo drives the panel (it selects this itself). The
// panel receives the same bytes either way, with the same bound and messages.
enum class EpdIoMode { Demo, Polite };
EPAPER29_API void EPD_SetIoMode(EpdIoMode mode);
EPAPER29_API EpdIoMode EPD_GetIoMode();

// Why the last operation that returned false failed: a wait on the panel, or a frame that SPI
// did not take (Polite mode only: in Demo mode transfer results are not examined). None when
// it was a stop signal or nothing failed.
enum class EpdFault { None, Busy, Transfer };
EPAPER29_API EpdFault EPD_LastFault();

// Opens the GPIO chip, claims the three lines and opens SPI. False when the chip could not be
// opened, a line is held by another program or the SPI device could not be opened; the messages
// have been printed, nothing was sent and what was opened is released again.
EPAPER29_API bool EPD_GPIO_Init();

enum class EpdBringUpFault { None, NoGpioChip, LineInUse, NoSpi };
// Why the last EPD_GPIO_Init failed.
EPAPER29_API EpdBringUpFault EPD_BringUpFault();
// The system's error number behind it, where there is one (errno after the failed open of the
// GPIO chip or of the SPI device: ENOENT, EACCES...), else 0.
EPAPER29_API int EPD_BringUpErrno();
// After LineInUse: the program holding the line, as the kernel names it ("python3"), or "" when
// the kernel did not say.
EPAPER29_API const std::string& EPD_LineHolder();

// The driver's last failure in one record, as the getters above give it in parts: the last
// operation's fault, the last bring-up's, the system's error number and the line's holder behind
// that, and the driver's own line that said it (EPD_LastError). The texts are the driver's,
// good until its next call.
struct EpdFailure {
    EpdFault fault;
    EpdBringUpFault bring_up;
    int os_error;
    const std::string& holder;
    const std::string& line;
};
EPAPER29_API EpdFailure EPD_LastFailure();

// What the driver last left the controller in. Untouched: the lines were never claimed.
enum class EpdPanelState { Untouched, InReset, Awake, Asleep };
EPAPER29_API EpdPanelState EPD_PanelState();

// Stopping safely. A program asks the driver to stop with EPD_RequestStop, typically from its
// signal handler (the driver installs none): no new frame is started, a frame half sent is not
// refreshed, and the operations return false at the next safe point (a refresh under way is
// waited out). The program then calls EPD_Shutdown and ends as it sees fit.
// Safe to call from a signal handler. `reason` is nonzero, usually the signal's number.
EPAPER29_API void EPD_RequestStop(int reason);
// What EPD_RequestStop was given, or 0 when no stop was asked for.
EPAPER29_API int EPD_StopSignal();
// Withdraws a stop request, for a program that has left the panel safe after it and goes on
// (an interactive session that caught Ctrl-C): the operations run again.
EPAPER29_API void EPD_ClearStop();
// Leaves the panel safe, whatever happened: an awake controller is powered off and put into
// deep sleep (after a failed wait it is already held in reset), then the lines and SPI are
// released.
EPAPER29_API void EPD_Shutdown();

EPAPER29_API void Epaper_Write_Command(uint8_t value);
EPAPER29_API void Epaper_Write_Data(uint8_t value);
// Waits until the busy line reads 1. False, with a message, when the bound runs out or a read
// of the line fails; the controller is then held in reset and nothing more should be sent.
// In Polite mode it sleeps between reads, the pause growing from 1 ms to 10 ms.
EPAPER29_API bool Epaper_READBUSY();
// A busy-wait of `count` units that never sleeps; it times the reset pulse.
EPAPER29_API void delay_xms(int count);

// The hardware reset pulse alone: reset low, then high. The controller then comes up, holding
// busy low meanwhile; EPD_HW_Init waits for it and sets it up.
EPAPER29_API void EPD_ResetPulse();
EPAPER29_API bool EPD_HW_Init();
EPAPER29_API bool EPD_refresh();
EPAPER29_API bool EPD_DeepSleep();

EPAPER29_API bool EPD_WhiteScreen_White();
EPAPER29_API bool EPD_WhiteScreen_black();
EPAPER29_API bool EPD_WhiteScreen_Red();
EPAPER29_API bool EPD_WhiteScreen_Yellow();

// The stored picture format holds 0 white, 1 yellow, 2 red, 3 black; the panel's codes for the
// same colours. Only the low two bits of `code` count.
EPAPER29_API uint8_t Color_get(uint8_t code);
// Uploads a 16,128-byte picture in the stored format, converting its colours, and refreshes.
EPAPER29_API bool PIC_display(const uint8_t* picture);
// Uploads a 16,128-byte frame in panel colour codes unchanged, and refreshes.
EPAPER29_API bool GUI_display(const uint8_t* frame);

#endif
