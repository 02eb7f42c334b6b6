// The C++ layer's panel: the driver's messages and stop signals, and the one Panel over it.
#include <cerrno>
#include <utility>

#include "layer.h"

namespace epaper29 {

using namespace epdlayer;

namespace {

MessageHandler message_handler;

void forward_message(EpdLevel level, const char* text) {
    if (message_handler) {
        message_handler(static_cast<MessageLevel>(level), text);
    }
}
static_assert(static_cast<int>(MessageLevel::Error) == static_cast<int>(EpdLevel::Error));

// What went wrong, then the driver's own line for it: "the panel did not answer: e-Paper busy
// wait timed out".
std::string with_line(std::string what, const EpdFailure& failure) {
    std::string line = failure.line;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line.empty() ? what : what + ": " + line;
}

// The driver and the board layer hold their handles in globals: a second Panel would share
// them and close them under the first.
bool panel_exists = false;

[[noreturn]] void throw_no_answer() {
    if (const int sig = EPD_StopSignal(); sig != 0) {
        throw Error(ErrorKind::Stopped, std::string("stopped by ") + epdcli::signal_name(sig),
                    "a signal asked the program to stop; the panel goes to sleep as the Panel "
                    "is destroyed");
    }
    const EpdFailure failure = EPD_LastFailure();
    if (failure.fault == EpdFault::Transfer) {
        throw Error(ErrorKind::Transfer,
                    with_line("a frame could not be sent to the panel", failure), busy_cause());
    }
    throw Error(ErrorKind::NoAnswer, with_line("the panel did not answer", failure), busy_cause());
}

[[noreturn]] void throw_bring_up_failure(const EpdWiring& wiring) {
    const EpdFailure failure = EPD_LastFailure();
    const int os = failure.os_error;
    const std::error_code os_error =
        os != 0 ? std::error_code(os, std::generic_category()) : std::error_code();
    const bool denied = os == EACCES || os == EPERM;
    switch (failure.bring_up) {
        case EpdBringUpFault::LineInUse: {
            const std::string& holder = failure.holder;
            throw Error(ErrorKind::LinesInUse,
                        "the panel's lines are in use by " +
                            (holder.empty() ? std::string("another program") : holder),
                        bring_up_cause(), {}, holder);
        }
        case EpdBringUpFault::NoSpi:
            throw Error(denied ? ErrorKind::NoAccess : ErrorKind::NoSpi,
                        with_line("SPI device " + std::to_string(wiring.spi_device) + "." +
                                      std::to_string(wiring.spi_channel) + " could not be opened",
                                  failure),
                        bring_up_cause(), os_error);
        case EpdBringUpFault::NoGpioChip:
        case EpdBringUpFault::None:
            break;
    }
    throw Error(denied ? ErrorKind::NoAccess : ErrorKind::NoGpioChip,
                with_line(denied ? "the GPIO chip may not be opened"
                                 : "no GPIO chip with the panel's lines",
                          failure),
                bring_up_cause(), os_error);
}

}  // namespace

// ---- messages and stopping ----------------------------------------------------------------

void set_message_handler(MessageHandler handler) {
    message_handler = std::move(handler);
    EPD_SetMessageSink(forward_message);
}

void catch_signals() {
    epdcli::on_stop(epdconv::remove_temporaries);
    epdcli::catch_stop_signals(epdcli::StopMode::AtSafePoint);
}

int stop_signal() {
    return EPD_StopSignal();
}

void request_stop(int signal) {
    EPD_RequestStop(signal);
}

void clear_stop() {
    EPD_ClearStop();
}

void die_of_stop_signal() {
    if (const int sig = EPD_StopSignal(); sig != 0) {
        epdcli::die_of_signal(sig);
    }
}

// ---- the panel ----------------------------------------------------------------------------

Panel::Panel() : Panel(Options{}) {}

Panel::Panel(const Options& options) {
    if (panel_exists) {
        throw Error(ErrorKind::PanelInUse, "the panel is already open",
                    "create one epaper29::Panel and keep it");
    }
    const EpdWiring wiring{options.reset_line, options.dc_line,     options.busy_line,
                           options.spi_device, options.spi_channel, options.spi_speed_hz};
    EPD_SetWiring(wiring);
    EPD_SetIoMode(EpdIoMode::Polite);
    // Nothing on standard output: unless the program chose where the messages go, they go to
    // the handler, or nowhere.
    if (!EPD_MessageSinkIsSet()) {
        EPD_SetMessageSink(forward_message);
    }
    if (!EPD_GPIO_Init()) {
        // What did open was closed again by the failed bring-up itself.
        throw_bring_up_failure(wiring);
    }
    if (options.busy_timeout) {
        const auto ms = options.busy_timeout->count();
        if (ms <= 0 || ms > UINT32_MAX) {
            EPD_Shutdown();
            throw BadInput("a busy timeout is 1 ms or more");
        }
        EPD_SetBusyTimeout(static_cast<std::uint32_t>(ms));
    }
    panel_exists = true;
    open_ = true;
}

Panel::~Panel() {
    release();
}

Panel::Panel(Panel&& other) noexcept : open_(std::exchange(other.open_, false)) {}

Panel& Panel::operator=(Panel&& other) noexcept {
    if (this != &other) {
        release();
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

void Panel::release() noexcept {
    if (!open_) {
        return;
    }
    // An awake panel is waited for and put into deep sleep; after a failed wait the driver
    // already holds it in reset. Not reported: the failure that led here already was.
    EPD_Shutdown();
    open_ = false;
    panel_exists = false;
}

bool Panel::asleep() const {
    // Held in reset (never woken, or after a wait that failed) counts too: it draws no power.
    return !open_ || EPD_PanelState() != EpdPanelState::Awake;
}

std::chrono::milliseconds Panel::busy_timeout() const {
    return std::chrono::milliseconds(EPD_GetBusyTimeout());
}

void Panel::wake() {
    EPD_ClearLastError();
    if (!open_) {
        throw Error(ErrorKind::Moved, "the panel has been moved away",
                    "use the Panel it was moved to");
    }
    // A panel kept awake is still set up and powered: the frame can go at once.
    if (EPD_PanelState() == EpdPanelState::Awake) {
        return;
    }
    if (!EPD_HW_Init()) {
        throw_no_answer();
    }
}

void Panel::finish(bool shown, After after) {
    if (!shown || (after == After::Sleep && !EPD_DeepSleep())) {
        throw_no_answer();
    }
}

void Panel::show(const Frame& frame, After after) {
    wake();
    finish(GUI_display(frame.bytes().data()), after);
}

void Panel::show_stored(const Stored& stored, After after) {
    wake();
    finish(PIC_display(stored.bytes().data()), after);
}

void Panel::fill(Colour colour, After after) {
    wake();
    bool shown = false;
    switch (colour) {
        case Colour::Black:
            shown = EPD_WhiteScreen_black();
            break;
        case Colour::White:
            shown = EPD_WhiteScreen_White();
            break;
        case Colour::Yellow:
            shown = EPD_WhiteScreen_Yellow();
            break;
        case Colour::Red:
            shown = EPD_WhiteScreen_Red();
            break;
    }
    finish(shown, after);
}

void Panel::show_picture(const std::filesystem::path& picture, const ConvertOptions& options,
                         After after) {
    show_stored(Stored::convert(picture, options), after);
}

void Panel::sleep() {
    if (asleep()) {
        return;
    }
    EPD_ClearLastError();
    if (!EPD_DeepSleep()) {
        throw_no_answer();
    }
}

}  // namespace epaper29
